#include "platform/http/InputBuffer.hpp"

#include <cstring>
#include <vector>

namespace platform::http {

namespace {

// Spare buffers kept per thread: enough for the connections that are busy at once on a loop, few
// enough that idle connections cost nothing worth counting.
constexpr std::size_t kSpareLimit = 32;

using Spares = std::vector<std::unique_ptr<char[]>>;

// The thread's stock, made at first use and freed as the thread ends; a buffer given back after
// that (a connection destroyed late in the thread's exit) is simply freed.
thread_local Spares* tSpares = nullptr;
thread_local bool tEnded = false;
struct SparesOwner {
  ~SparesOwner() {
    delete tSpares;
    tSpares = nullptr;
    tEnded = true;
  }
};
thread_local SparesOwner tOwner;

Spares* ThreadSpares() {
  if (tSpares == nullptr && !tEnded) {
    tSpares = new Spares;
    (void)&tOwner;  // registers the owner's destructor for this thread
  }
  return tSpares;
}

}  // namespace

void InputBuffer::consume(std::size_t n) {
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
}

char* InputBuffer::prepare() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (!buf_) {
    Spares* spares = ThreadSpares();
    if (spares != nullptr && !spares->empty()) {
      buf_ = std::move(spares->back());
      spares->pop_back();
    } else {
      buf_.reset(new char[kChunk]);  // not cleared: only bytes read are ever looked at
    }
    size_ = kChunk;
  }
  if (size_ - end_ < kChunk) {
    std::size_t grown = end_ + kChunk;
    std::unique_ptr<char[]> bigger(new char[grown]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    size_ = grown;
  }
  return buf_.get() + end_;
}

void InputBuffer::release() {
  if (!buf_ || !empty()) return;
  Spares* spares = ThreadSpares();
  if (spares != nullptr && size_ == kChunk && spares->size() < kSpareLimit) spares->push_back(std::move(buf_));
  buf_.reset();
  size_ = start_ = end_ = 0;
}

std::string InputBuffer::take() {
  std::string rest(data());
  start_ = end_ = 0;
  release();
  return rest;
}

std::size_t InputBuffer::SpareCount() {
  Spares* spares = ThreadSpares();
  return spares == nullptr ? 0 : spares->size();
}

}  // namespace platform::http
