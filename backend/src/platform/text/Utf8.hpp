#pragma once
// UTF-8 (RFC 3629): checking, decoding and encoding one character. Every access stays inside
// [p, end).
#include <cstddef>
#include <cstdint>

namespace platform::text {

// Length of the valid UTF-8 sequence that starts at p (whose byte is at least 0x80), or 0 when the
// byte does not start one. Valid means RFC 3629: shortest form, no surrogates, at most U+10FFFF.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto in = [&](std::size_t i, unsigned char lo, unsigned char hi) { return i < avail && p[i] >= lo && p[i] <= hi; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0: no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED: no surrogates
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0: no overlong forms
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4: nothing above U+10FFFF
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
template <class String>
inline void AppendUtf8(String& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// The code point of a sequence of n bytes that Utf8SequenceLength accepted.
inline std::uint32_t Utf8Decode(const unsigned char* p, std::size_t n) noexcept {
  if (n == 1) return p[0];
  std::uint32_t cp = p[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = cp << 6 | (p[i] & 0x3F);
  return cp;
}

}  // namespace platform::text
