#include "platform/websocket/ReadBuffer.hpp"

#include <cstring>
#include <utility>

#include "platform/BufferStock.hpp"

namespace platform::websocket {

namespace {

// Staging buffers kept per loop thread, so that a connection that reads in bursts does not go to
// the allocator for each one.
constexpr std::size_t kPoolKeep = 64;

}  // namespace

void ReadBuffer::Release() {
  if (buf_) GiveBuffer(std::move(buf_), size_, kPoolKeep);
  begin_ = end_ = 0;
}

void ReadBuffer::consume(std::size_t n) {
  begin_ += static_cast<std::uint32_t>(std::min<std::size_t>(n, end_ - begin_));
  if (begin_ == end_) Release();
}

boost::asio::mutable_buffer ReadBuffer::prepare() {
  if (!buf_) buf_ = TakeBuffer(size_);
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == size_) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.get() + end_, size_ - end_};
}

void ReadBuffer::Keep(const char* bytes, std::size_t n) {
  if (n == 0) return;
  if (!buf_) buf_ = TakeBuffer(size_);
  std::memcpy(buf_.get(), bytes, n);
  begin_ = 0;
  end_ = static_cast<std::uint32_t>(n);
}

void ReadBuffer::commit(std::size_t n) {
  end_ += static_cast<std::uint32_t>(n);
  if (begin_ == end_) Release();
}

}  // namespace platform::websocket
