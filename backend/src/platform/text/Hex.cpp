/*
 * Splits a byte into its high and low four bits and looks each up in a digit table: 0x2F gives 2
 * and 15, hence "2F".
 */
#include "platform/text/Hex.hpp"

namespace platform::text {

void AppendHexUpper(std::string& out, unsigned char b) {
  out.push_back(kUpperHexDigits[b >> 4]);
  out.push_back(kUpperHexDigits[b & 15]);
}

void AppendHexLower(std::string& out, unsigned char b) {
  char digits[2];
  PutHexLower(digits, b);
  out.append(digits, 2);
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) AppendHexLower(out, b);
  return out;
}

}  // namespace platform::text
