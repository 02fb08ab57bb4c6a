#pragma once
// The allocator of a gateway connection's readiness wait between two messages. The wait is
// allocated at its own size (Asio's recycled handler blocks are sized for the largest operations
// that went before), so that an idle connection holds no more than it needs, from a few blocks of
// that size kept per loop thread: the wait given up as bytes arrive is the one armed after the
// reply, with no call to the heap in between.
#include <array>
#include <cstddef>
#include <new>

namespace platform::websocket {

class WaitBlocks {
 public:
  static void* Take(std::size_t bytes) {
    if (gone_) return ::operator new(bytes);
    WaitBlocks& k = Mine();
    if (bytes == k.size_ && k.count_ != 0) return k.blocks_[--k.count_];
    return ::operator new(bytes);
  }
  static void Give(void* p, std::size_t bytes) noexcept {
    if (gone_) return ::operator delete(p);  // a wait destroyed as its thread ends
    WaitBlocks& k = Mine();
    if (k.size_ == 0) k.size_ = bytes;
    if (bytes == k.size_ && k.count_ < k.blocks_.size()) {
      k.blocks_[k.count_++] = p;
      return;
    }
    ::operator delete(p);
  }
  ~WaitBlocks() {
    gone_ = true;
    while (count_ != 0) ::operator delete(blocks_[--count_]);
  }

 private:
  // The blocks are the loop thread's; once they are gone (the thread ends), waits use the heap.
  static inline thread_local bool gone_ = false;
  static WaitBlocks& Mine() {
    thread_local WaitBlocks blocks;
    return blocks;
  }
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
