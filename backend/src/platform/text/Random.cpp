/*
 * Calls getrandom until n bytes are in, moving past each part delivered.
 */
#include "platform/text/Random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace platform::text {

bool FillRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // Interrupted before delivering anything: p and n still hold, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace platform::text
