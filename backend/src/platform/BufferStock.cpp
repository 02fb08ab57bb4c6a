#include "platform/BufferStock.hpp"

#include "platform/LoopState.hpp"

namespace platform {

std::unique_ptr<char[]> BufferStock::Take(std::size_t size) {
  for (Spares& s : spares_) {
    if (s.size == size && !s.free.empty()) {
      std::unique_ptr<char[]> buf = std::move(s.free.back());
      s.free.pop_back();
      return buf;
    }
  }
  return std::unique_ptr<char[]>(new char[size]);
}

void BufferStock::Give(std::unique_ptr<char[]> buf, std::size_t size, std::size_t keep) noexcept {
  // Called from destructors: with no memory to keep it, the buffer is freed instead.
  try {
    Keep(buf, size, keep);
  } catch (...) {
  }
}

void BufferStock::Keep(std::unique_ptr<char[]>& buf, std::size_t size, std::size_t keep) {
  Spares* spares = nullptr;
  for (Spares& s : spares_) {
    if (s.size == size) {
      spares = &s;
      break;
    }
  }
  if (spares == nullptr) {
    if (keep == 0) return;
    spares = &spares_.emplace_back(Spares{size, {}});
  }
  if (spares->free.size() < keep) spares->free.push_back(std::move(buf));
}

std::unique_ptr<char[]> TakeBuffer(std::size_t size) { return LoopState::Current().bufferStock().Take(size); }

void GiveBuffer(std::unique_ptr<char[]> buf, std::size_t size, std::size_t keep) noexcept {
  LoopState* state = nullptr;
  try {
    state = LoopState::CurrentIfAny();
  } catch (...) {  // no memory for the thread's own state: the buffer is freed
  }
  if (state != nullptr) state->bufferStock().Give(std::move(buf), size, keep);
}

}  // namespace platform
