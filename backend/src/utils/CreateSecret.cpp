#include "utils/CreateSecret.hpp"

#include <stdexcept>

#include "platform/text/Random.hpp"

namespace utils {

namespace {
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

std::string CreateSecret(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // Bytes from the kernel's generator, fetched a few kilobytes at a time per thread (one system call
  // for many secrets instead of one each); each byte is used once and cleared when taken.
  thread_local unsigned char pool[4096];
  thread_local size_t pos = sizeof pool;
  // Rejection sampling: bytes 0..207 map evenly onto 52 letters (208 = 4 * 52); others are redrawn.
  while (out.size() < static_cast<size_t>(n)) {
    if (pos == sizeof pool) {
      if (!platform::text::FillRandom(pool, sizeof pool)) throw std::runtime_error("crypto/rand: getrandom failed");
      pos = 0;
    }
    unsigned char b = pool[pos];
    pool[pos++] = 0;
    if (b < 208) out.push_back(kAlphabet[b % 52]);
  }
  return out;
}

}  // namespace utils
