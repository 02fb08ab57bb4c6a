#include "platform/LoopState.hpp"

#include <atomic>
#include <stdexcept>

namespace platform {

namespace {
std::atomic<std::size_t> partsInUse{1};  // slot 0 stays empty
}  // namespace

// The state of a thread that runs no loop, destroyed as the thread ends. It is per thread because
// it belongs to the thread itself: no loop owns it.
struct LoopState::OwnState {
  LoopState* state = nullptr;
  ~OwnState() {
    if (here_.state == state) here_.state = nullptr;
    here_.ownEnded = true;
    delete std::exchange(state, nullptr);
  }
};

// A constructor of its own (not defaulted where it is declared), so that even a value-initialized
// state leaves its buffers uncleared.
LoopState::LoopState() = default;

LoopState::~LoopState() {
  while (made_ > 0) {
    const PartSlot& slot = parts_[madeOrder_[--made_]];
    slot.destroy(slot.object);
  }
}

LoopState& LoopState::ThreadOwn() {
  // Reached only while no state is current on this thread.
  if (here_.ownEnded) {
    // A destructor that runs after the thread's own state (late in the thread's end) still gets a
    // state; it lives as long as the process.
    here_.state = new LoopState;
    return *here_.state;
  }
  thread_local OwnState own;
  if (own.state == nullptr) own.state = new LoopState;
  here_.state = own.state;
  return *own.state;
}

std::size_t LoopState::NewPartIndex() {
  const std::size_t index = partsInUse.fetch_add(1, std::memory_order_relaxed);
  if (index >= kParts) throw std::length_error("loop state: more kinds of part than it has room for");
  return index;
}

}  // namespace platform
