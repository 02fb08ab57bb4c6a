#pragma once
// The allocator of a gateway connection's readiness wait between two messages. The wait is
// allocated at its own size (Asio's recycled handler blocks are sized for the largest operations
// that went before), so that an idle connection holds no more than it needs, from a few blocks of
// that size kept per loop: the wait given up as bytes arrive is the one armed after the
// reply, with no call to the heap in between.
#include <array>
#include <cstddef>
#include <new>

#include "platform/LoopState.hpp"

namespace platform::websocket {

// The blocks are the loop's, kept in its state. A wait given back after the thread's own state is
// gone (a thread that ends) goes back to the heap.
class WaitBlocks {
 public:
  static void* Take(std::size_t bytes) {
    WaitBlocks& k = LoopState::Current().Part<WaitBlocks>();
    if (bytes == k.size_ && k.count_ != 0) return k.blocks_[--k.count_];
    return ::operator new(bytes);
  }
  static void Give(void* p, std::size_t bytes) noexcept {
    LoopState* state = LoopState::CurrentIfAny();
    if (state == nullptr) return ::operator delete(p);
    WaitBlocks& k = state->Part<WaitBlocks>();
    if (k.size_ == 0) k.size_ = bytes;
    if (bytes == k.size_ && k.count_ < k.blocks_.size()) {
      k.blocks_[k.count_++] = p;
      return;
    }
    ::operator delete(p);
  }
  WaitBlocks() = default;
  WaitBlocks(const WaitBlocks&) = delete;
  WaitBlocks& operator=(const WaitBlocks&) = delete;
  ~WaitBlocks() {
    while (count_ != 0) ::operator delete(blocks_[--count_]);
  }

 private:
  std::array<void*, 16> blocks_{};
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct WaitAllocator {
  using value_type = T;
  WaitAllocator() = default;
  template <class U>
  WaitAllocator(const WaitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(WaitBlocks::Take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { WaitBlocks::Give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const WaitAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace platform::websocket
