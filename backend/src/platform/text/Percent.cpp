/*
 * Writes and reads "%XY" escapes, with encoders that differ in the bytes they leave alone.
 * EscapePath takes its input as raw bytes, EscapeUrlPath as text that may already hold escapes,
 * and EscapeNonPrintable keeps visible ASCII, "%" included. EscapeUrlPath joins the others: it
 * decodes with PercentDecode and encodes again with EscapePath when it cannot keep the text.
 */
#include "platform/text/Percent.hpp"

#include <algorithm>

#include "platform/text/Ascii.hpp"
#include "platform/text/Hex.hpp"

namespace platform::text {
namespace {

// RFC 3986 2.3 unreserved, and the sub-delims and ":" "@" that a path segment keeps (minus the
// ones a URL parser escapes when it re-encodes a path).
bool KeptInPath(unsigned char c) {
  if (IsAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

// Bytes a written path may hold and still be kept as written.
bool ValidInWrittenPath(unsigned char c) {
  if (KeptInPath(c)) return true;
  switch (c) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '[':
    case ']':
    case '%': return true;
    default: return false;
  }
}

}  // namespace

void AppendPercentEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  AppendHexUpper(out, c);
}

std::size_t FindBadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "a%2" the "%" is at 1, and 1 + 2 reaches the size
    // 3, so 1 is returned.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return i;
    i += 2;
  }
  return std::string_view::npos;
}

bool PercentDecode(std::string_view in, std::string& out) {
  // Cleared before the input is read, so `in` must not be a view of `out`.
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (KeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercentEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeUrlPath(std::string_view written) {
  // A "%" passes here whatever follows it, so "/a%20b" and "/100%" both come back unchanged. One
  // byte outside the set sends the whole path through decoding: "/a%20b c" becomes "/a b c", then
  // "/a%20b%20c".
  if (std::all_of(written.begin(), written.end(),
                  [](char c) { return ValidInWrittenPath(static_cast<unsigned char>(c)); })) {
    return std::string(written);
  }
  std::string decoded;
  // A "%" that starts no escape is a byte of its own.
  if (!PercentDecode(written, decoded)) decoded.assign(written);
  return EscapePath(decoded);
}

std::string EscapeNonPrintable(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f) {
      AppendPercentEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace platform::text
