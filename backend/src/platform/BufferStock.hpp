#pragma once
// Spare byte buffers kept per thread, by size, so that a connection that reads in bursts takes a
// buffer from its loop thread's stock instead of the allocator, and a waiting connection holds none.
#include <cstddef>
#include <memory>

namespace platform {

// A buffer of `size` bytes (not cleared): one from the calling thread's stock, else a new one.
std::unique_ptr<char[]> TakeBuffer(std::size_t size);
// Gives a buffer of `size` bytes back to the calling thread's stock, which keeps at most `keep` of
// that size; beyond that, or once the thread is ending, it is freed.
void GiveBuffer(std::unique_ptr<char[]> buf, std::size_t size, std::size_t keep);

}  // namespace platform
