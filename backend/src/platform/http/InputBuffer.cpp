#include "platform/http/InputBuffer.hpp"

#include <cstring>

#include "platform/BufferStock.hpp"

namespace platform::http {

namespace {

// Spare buffers kept per thread: enough for the connections that are busy at once on a loop, few
// enough that idle connections cost nothing worth counting.
constexpr std::size_t kSpareLimit = 32;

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
    buf_ = TakeBuffer(kChunk);  // not cleared: only bytes read are ever looked at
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
  if (size_ == kChunk) GiveBuffer(std::move(buf_), kChunk, kSpareLimit);
  buf_.reset();
  size_ = start_ = end_ = 0;
}

std::string InputBuffer::take() {
  std::string rest(data());
  start_ = end_ = 0;
  release();
  return rest;
}

}  // namespace platform::http
