/*
 * Draws random bytes in blocks of 64 and turns the accepted ones into letters until n are
 * collected.
 */
#include "utils/CreateSecret.hpp"

#include <stdexcept>

#include "platform/text/Random.hpp"

namespace utils {

namespace {
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

std::string CreateSecret(int n) {
  std::string out;
  // Must precede the casts to size_t, which would turn a negative n into a huge length.
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // Rejection sampling: bytes 0..207 map evenly onto 52 letters (208 = 4 * 52); others are redrawn.
  unsigned char buf[64];
  // Starting at the end forces a fill before the first byte is used.
  size_t pos = sizeof buf;
  while (out.size() < static_cast<size_t>(n)) {
    if (pos == sizeof buf) {
      if (!platform::text::FillRandom(buf, sizeof buf)) throw std::runtime_error("crypto/rand: getrandom failed");
      pos = 0;
    }
    unsigned char b = buf[pos++];
    if (b < 208) out.push_back(kAlphabet[b % 52]);
  }
  return out;
}

}  // namespace utils
