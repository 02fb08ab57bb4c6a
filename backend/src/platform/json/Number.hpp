#pragma once
// Numbers that passed the grammar, converted to doubles.
#include <charconv>
#include <string>
#include <system_error>

namespace platform::json::detail {

// The power of ten of a number's first significant digit plus its exponent: positive for numbers of
// magnitude 1 and above. Only used for numbers that are out of a double's range, which are never 0.
long long DecimalMagnitude(const char* p, const char* end);

// Converts a number that passed the grammar. False when it is too large for a double; a number too
// small for one becomes zero of its sign.
inline bool ToDouble(const char* begin, const char* end, double& out) {
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec == std::errc()) return true;
  if (DecimalMagnitude(begin, end) <= 0) {
    out = *begin == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

// The error for a number too large for a double, showing at most its first 40 characters.
std::string NumberTooLarge(const char* begin, const char* end);

}  // namespace platform::json::detail
