#include "utils/CreateSecret.hpp"

#include <string.h>

#include <stdexcept>

#include "platform/LoopState.hpp"
#include "platform/text/Random.hpp"

namespace utils {

namespace {
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Bytes from the kernel's generator, fetched a few kilobytes at a time per loop (one system call
// for many secrets instead of one each); each byte is used once and cleared when taken, and what is
// left is cleared when the loop's state goes. Kept in the loop's state rather than per thread: a
// state is used by one thread at a time, which is all a pool that hands each byte out once needs.
struct RandomPool {
  unsigned char bytes[4096];
  size_t pos = sizeof bytes;
  ~RandomPool() { ::explicit_bzero(bytes, sizeof bytes); }
};
}  // namespace

std::string CreateSecret(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  RandomPool& pool = platform::LoopState::Current().Part<RandomPool>();
  // Rejection sampling: bytes 0..207 map evenly onto 52 letters (208 = 4 * 52); others are redrawn.
  while (out.size() < static_cast<size_t>(n)) {
    if (pool.pos == sizeof pool.bytes) {
      if (!platform::text::FillRandom(pool.bytes, sizeof pool.bytes))
        throw std::runtime_error("crypto/rand: getrandom failed");
      pool.pos = 0;
    }
    unsigned char b = pool.bytes[pool.pos];
    pool.bytes[pool.pos++] = 0;
    if (b < 208) out.push_back(kAlphabet[b % 52]);
  }
  return out;
}

}  // namespace utils
