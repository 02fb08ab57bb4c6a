#pragma once
// What a loop keeps for the connections it serves, in one place that the loop owns: the receive
// and send buffers it lends to the connection it is serving, its stock of spare read buffers, and
// the parts that the layers above keep per loop (the date cache, the root index's hand-over, the
// cached services of its io_context, the random pool).
//
// A loop's state is reached through Current(): the thread that runs a loop makes the loop's state
// its current one for as long as it runs it (a Scope in the loop's run function). A thread that
// runs no loop (a blocking pool thread, the main thread, a test) has a state of its own, made at
// its first use and destroyed as the thread ends.
//
// A state is only ever touched by the thread whose current state it is, so nothing in it takes a
// lock. A connection takes what it needs from the current state each time it runs and keeps no
// pointer into it across a wait: between two runs it may be destroyed on another thread (as a
// loop's io_context is when the server is destroyed) or be served by another loop.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "platform/BufferStock.hpp"

namespace platform {

class LoopState {
 public:
  // Bytes are read into the receive buffer and parsed where they lie; it is lent whole to one
  // connection at a time, for the time of one run.
  static constexpr std::size_t kReceiveBufferSize = 64 * 1024;
  // Short pieces of output are joined in the send buffer and written in one system call.
  static constexpr std::size_t kSendBufferSize = 4096;

  LoopState();
  ~LoopState();
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  // The state of the loop this thread runs, or else the thread's own.
  static LoopState& Current() {
    if (LoopState* s = here_.state) [[likely]]
      return *s;
    return ThreadOwn();
  }
  // As Current, but null once the thread's own state is gone: for what is given back by a
  // destructor that runs as the thread ends, after that state (it is then simply freed).
  static LoopState* CurrentIfAny() {
    if (LoopState* s = here_.state) [[likely]]
      return s;
    return here_.ownEnded ? nullptr : &ThreadOwn();
  }

  // Makes `state` this thread's current state while it lives: the thread that runs a loop holds
  // one for as long as it runs the loop. The one it replaces is current again afterwards.
  class Scope {
   public:
    explicit Scope(LoopState& state) : previous_(std::exchange(here_.state, &state)) {}
    ~Scope() { here_.state = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LoopState* previous_;
  };

  std::span<char, kReceiveBufferSize> receiveBuffer() { return receive_; }
  std::span<char, kSendBufferSize> sendBuffer() { return send_; }
  BufferStock& bufferStock() { return stock_; }

  // The part of type T (default-constructible) that a layer above keeps in the loop's state: made
  // at its first use on this state, destroyed with it (the newest part first). Keeping them by
  // type keeps this layer free of the headers of the layers above.
  template <class T>
  T& Part() {
    if (void* p = parts_[partIndex_<T>].object) [[likely]]
      return *static_cast<T*>(p);
    return FindOrMakePart<T>();
  }

 private:
  // The one pointer to the current state is per thread: it is what tells a thread which loop it is
  // running. A plain pointer, set without a constructor, so reading it costs one load.
  struct Here {
    LoopState* state;
    bool ownEnded;  // the thread's own state has been destroyed (the thread is ending)
  };
  static inline thread_local constinit Here here_{nullptr, false};
  struct OwnState;

  static LoopState& ThreadOwn();
  static std::size_t NewPartIndex();

  // A kind of part's slot, the same wherever it is asked, from its first use on.
  template <class T>
  static std::size_t PartIndex() {
    static const std::size_t index = NewPartIndex();
    return index;
  }
  // The same, read without the guard of a function's static: set as the program starts, and 0 (a
  // slot that never holds a part) until then, which sends a part used that early the slow way.
  template <class T>
  static inline const std::size_t partIndex_ = PartIndex<T>();

  template <class T>
  [[gnu::noinline]] T& FindOrMakePart() {
    const std::size_t index = PartIndex<T>();
    if (void* p = parts_[index].object) return *static_cast<T*>(p);
    auto made = std::make_unique<T>();
    T& part = *made;
    parts_[index] = PartSlot{made.release(), [](void* p) { delete static_cast<T*>(p); }};
    madeOrder_[made_++] = index;
    return part;
  }

  // Room for this many kinds of part, slot 0 left empty; a kind beyond them is a programming error,
  // reported at its first use.
  static constexpr std::size_t kParts = 16;
  struct PartSlot {
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
  };

  std::array<PartSlot, kParts> parts_{};
  std::array<std::size_t, kParts> madeOrder_{};
  std::size_t made_ = 0;
  BufferStock stock_;
  // Not cleared: a page of them is only touched once it is used.
  std::array<char, kReceiveBufferSize> receive_;
  std::array<char, kSendBufferSize> send_;
};

}  // namespace platform
