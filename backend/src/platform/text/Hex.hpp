#pragma once
// Hexadecimal digits.
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value of a hex digit in either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHex(char c) { return HexValue(c) >= 0; }

// Writes the byte's two lower-case digits at `at`, the high one first (for callers that fill a
// buffer of their own).
constexpr void PutHexLower(char* at, unsigned char b) {
  at[0] = kLowerHexDigits[b >> 4];
  at[1] = kLowerHexDigits[b & 15];
}

// Appends the byte as two digits: upper case ("%2F" in URLs), or lower case ("\x1b", boundaries).
void AppendHexUpper(std::string& out, unsigned char b);
void AppendHexLower(std::string& out, unsigned char b);

// Every byte as two lower-case digits.
std::string HexLower(std::string_view bytes);

}  // namespace platform::text
