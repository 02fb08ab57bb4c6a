#include "utils/CreateSecret.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace utils {

namespace {
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

void FillRandom(unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("crypto/rand: getrandom failed");
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
}
}  // namespace

std::string CreateSecret(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // Rejection sampling: bytes 0..207 map evenly onto 52 letters (208 = 4 * 52); others are redrawn.
  unsigned char buf[64];
  size_t pos = sizeof buf;
  while (out.size() < static_cast<size_t>(n)) {
    if (pos == sizeof buf) {
      FillRandom(buf, sizeof buf);
      pos = 0;
    }
    unsigned char b = buf[pos++];
    if (b < 208) out.push_back(kAlphabet[b % 52]);
  }
  return out;
}

}  // namespace utils
