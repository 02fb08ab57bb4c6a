/*
 * Turns arbitrary bytes into a double-quoted, escaped form that stays on one line. A single pass
 * takes ASCII bytes one at a time and decodes longer UTF-8 sequences, copying the printable ones
 * and escaping the rest. Malformed input never fails: its bytes come out as hex escapes.
 */
#include "platform/console/Quote.hpp"

#include <cstdint>

#include "platform/text/Hex.hpp"

namespace platform::console {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  auto byteEscape = [&](unsigned char c) {
    out += "\\x";
    text::AppendHexLower(out, c);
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
    // Multi-byte UTF-8 sequence: copy when well formed, otherwise escape the lead byte.
    size_t len = (c >= 0xf0 && c <= 0xf4) ? 4 : (c >= 0xe0) && c < 0xf0 ? 3 : (c >= 0xc2 && c < 0xe0) ? 2 : 0;
    bool ok = len != 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (ok) {
      // The lead byte gives the top bits and each continuation byte six more: e2 82 ac gives 2,
      // then 0x82, then 0x20ac.
      cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
      // Rejects overlong forms, surrogates and values past U+10FFFF. Two-byte sequences need no
      // check, since a lead of c2 or more already gives at least 0x80.
      if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
        ok = false;
      }
    }
    if (!ok) {
      byteEscape(c);
      // Only the lead byte is consumed, so a valid character right after a broken sequence is
      // still recognised.
      ++i;
      continue;
    }
    bool printable = !(cp < 0xa0 || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
                       (cp >= 0x2000 && cp <= 0x200f) || cp == 0x3000);
    if (printable) {
      out.append(s.substr(i, len));
    } else {
      // Every character held back lies below U+10000: four digits always suffice.
      out += "\\u";
      text::AppendHexLower(out, static_cast<unsigned char>(cp >> 8));
      text::AppendHexLower(out, static_cast<unsigned char>(cp & 0xff));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::console
