#pragma once
// Byte-level helpers shared by the reader and the writer: a scan that looks at eight or sixteen
// bytes at a time. Every access stays inside [p, end). UTF-8 checks come from the text layer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text/Utf8.hpp"

namespace platform::json::detail {

using Byte = unsigned char;

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Eight-byte masks: the high bit of each byte that is flagged. A mask may also flag bytes after the
// first true one (borrows run upwards), never before it, so only its lowest flag is to be trusted.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
inline std::uint64_t BytesBelow(std::uint64_t w, Byte n) noexcept { return (w - kOnes * n) & ~w & kHighs; }
inline std::uint64_t BytesEqual(std::uint64_t w, Byte c) noexcept { return BytesBelow(w ^ (kOnes * c), 1); }
inline std::uint64_t BytesHigh(std::uint64_t w) noexcept { return w & kHighs; }

// The first byte in [p, end) for which `isSpecial` holds; `flags` is the same test on eight bytes.
template <class Flags, class IsSpecial>
inline const Byte* FindSpecial(const Byte* p, const Byte* end, Flags flags, IsSpecial isSpecial) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (const std::uint64_t m = flags(w)) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  while (p < end && !isSpecial(*p)) ++p;
  return p;
}

// Whether a byte ends a plain run inside a JSON string: `"`, `\`, a byte below 0x20, with `Html`
// also `<` `>` `&`, with `High` also every byte from 0x80.
template <bool Html, bool High>
inline constexpr bool IsStringSpecial(Byte c) noexcept {
  return c == '"' || c == '\\' || c < 0x20 || (Html && (c == '<' || c == '>' || c == '&')) || (High && c >= 0x80);
}

// The first byte in [p, end) for which IsStringSpecial holds. Bytes from `low` (at most p) up to p
// may be read as well, never any outside [low, end).
template <bool Html, bool High>
inline const Byte* FindStringSpecial(const Byte* low, const Byte* p, const Byte* end) noexcept {
#if defined(__SSE2__)
  auto mask = [](__m128i v) {
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const __m128i controlMax = _mm_set1_epi8(0x1F);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, controlMax), controlMax));  // v <= 0x1F
    if constexpr (Html) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if constexpr (High) bits |= static_cast<unsigned>(_mm_movemask_epi8(v));
    return bits;
  };
  while (end - p >= 16) {
    if (const unsigned bits = mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
      return p + std::countr_zero(bits);
    p += 16;
  }
  if (p == end) return end;
  if (end - low >= 16) {
    // The sixteen bytes that end at `end`, of which the first 16 - n were looked at already.
    const int skipped = 16 - static_cast<int>(end - p);
    const unsigned bits = mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16))) >> skipped;
    return bits ? p + std::countr_zero(bits) : end;
  }
#else
  (void)low;
  p = FindSpecial(
      p, end,
      [](std::uint64_t w) {
        std::uint64_t m = BytesEqual(w, '"') | BytesEqual(w, '\\') | BytesBelow(w, 0x20);
        if constexpr (Html) m |= BytesEqual(w, '<') | BytesEqual(w, '>') | BytesEqual(w, '&');
        if constexpr (High) m |= BytesHigh(w);
        return m;
      },
      [](Byte c) { return IsStringSpecial<Html, High>(c); });
#endif
  while (p < end && !IsStringSpecial<Html, High>(*p)) ++p;
  return p;
}

}  // namespace platform::json::detail
