#pragma once
// Spare byte buffers kept per loop, by size, so that a connection that reads in bursts takes a
// buffer from its loop's stock instead of the allocator, and a waiting connection holds none.
#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

// One loop's spare buffers (see LoopState): a handful of sizes at most.
class BufferStock {
 public:
  // A buffer of `size` bytes (not cleared): a spare one, else a new one.
  std::unique_ptr<char[]> Take(std::size_t size);
  // Keeps a buffer of `size` bytes as a spare, at most `keep` of that size; beyond that it is freed.
  void Give(std::unique_ptr<char[]> buf, std::size_t size, std::size_t keep) noexcept;

 private:
  void Keep(std::unique_ptr<char[]>& buf, std::size_t size, std::size_t keep);

  struct Spares {
    std::size_t size;
    std::vector<std::unique_ptr<char[]>> free;
  };
  std::vector<Spares> spares_;
};

// Take and Give on the stock of the loop that the calling thread runs (LoopState::Current); a
// buffer given back once the thread's own state is gone (a connection destroyed late in the
// thread's end) is simply freed.
std::unique_ptr<char[]> TakeBuffer(std::size_t size);
void GiveBuffer(std::unique_ptr<char[]> buf, std::size_t size, std::size_t keep) noexcept;

}  // namespace platform
