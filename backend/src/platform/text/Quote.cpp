/*
 * Builds the quoted form of a string for messages in one pass from left to right. ASCII bytes are
 * handled by a switch, and higher bytes are grouped into UTF-8 sequences that are copied when
 * printable and turned into escapes otherwise. Each step moves past at least one byte, so
 * malformed input cannot stall the loop.
 */
#include "platform/text/Quote.hpp"

#include <cstdint>

#include "platform/text/Hex.hpp"
#include "platform/text/Printable.hpp"
#include "platform/text/Utf8.hpp"

namespace platform::text {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  auto byteEscape = [&](unsigned char c) {
    out += "\\x";
    AppendHexLower(out, c);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            byteEscape(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte UTF-8 sequence is copied when well formed; otherwise its lead byte is escaped.
    const auto* at = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t len = Utf8SequenceLength(at, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
    if (len == 0) {
      byteEscape(c);
      // Step over the lead byte only. The bytes after it are judged afresh, so a truncated E2 82
      // before a quote gives \xe2\x82 and the quote still gets its own escape.
      ++i;
      continue;
    }
    const std::uint32_t cp = Utf8Decode(at, len);
    if (IsPrintable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHexLower(out, static_cast<unsigned char>(cp >> 8));
      AppendHexLower(out, static_cast<unsigned char>(cp & 0xff));
    } else {
      out += "\\U";
      for (int shift = 24; shift >= 0; shift -= 8) AppendHexLower(out, static_cast<unsigned char>(cp >> shift));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::text
