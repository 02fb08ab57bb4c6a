#pragma once
// Whether a character above U+007F is printable: a letter, mark, number, punctuation or symbol of the
// Unicode character database (categories L, M, N, P and S). Spaces other than U+0020, controls,
// format characters, surrogates, private use and unassigned code points are not.
#include <cstdint>

namespace platform::text {

bool IsPrintable(std::uint32_t cp);

}  // namespace platform::text
