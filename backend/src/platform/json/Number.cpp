/*
 * Sorts out the numbers that std::from_chars finds out of range. The decimal magnitude tells too
 * large from too small, and the error quotes the number.
 */
#include "platform/json/Number.hpp"

#include "platform/text/Ascii.hpp"

namespace platform::json::detail {

using platform::text::IsDigit;

long long DecimalMagnitude(const char* p, const char* end) {
  if (*p == '-') ++p;
  long long magnitude = 0;
  bool significant = false;
  const char* integer = p;
  while (p < end && IsDigit(*p)) ++p;
  for (const char* q = integer; q < p; ++q) {
    if (*q != '0') {
      // Counts the digits from the first nonzero one: 0 for none, 3 for 123.
      magnitude = p - q;
      significant = true;
      break;
    }
  }
  if (p < end && *p == '.') {
    const char* fraction = ++p;
    while (p < end && IsDigit(*p)) ++p;
    for (const char* q = fraction; !significant && q < p; ++q) {
      if (*q != '0') {
        // Zeros after the point count down: 0.001 gives -2, so 0.001e400 gives 398.
        magnitude = -(q - fraction);
        significant = true;
      }
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long long exponent = 0;
    // Digits past the bound are skipped, so a long exponent stays below 10^10 and cannot overflow.
    for (; p < end; ++p)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

std::string NumberTooLarge(const char* begin, const char* end) {
  std::string_view number(begin, end - begin);
  std::string shown(number.substr(0, 40));
  if (number.size() > 40) shown += "...";
  return "json: number " + shown + " does not fit in a double";
}

}  // namespace platform::json::detail
