#pragma once
// Bytes from the kernel's cryptographically secure source.
#include <cstddef>

namespace platform::text {

// Fills `n` bytes with getrandom(2), across short reads and interruptions; false when the source
// fails (the bytes are then not all random). Safe from several threads at once.
bool FillRandom(void* buf, std::size_t n);

}  // namespace platform::text
