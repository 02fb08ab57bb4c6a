#pragma once
// The read buffer of a connection that holds no memory while it waits: a staging buffer is taken
// from a per-thread pool only once there are bytes to keep (the unfinished tail of a frame), and
// consuming the last byte gives it back.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace platform::websocket {

class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size) : size_(static_cast<std::uint32_t>(size == 0 ? 4096 : size)) {}
  ReadBuffer(ReadBuffer&& other) noexcept
      : buf_(std::move(other.buf_)), size_(other.size_), begin_(std::exchange(other.begin_, 0)),
        end_(std::exchange(other.end_, 0)) {}
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Release(); }

  // The bytes read and not yet consumed.
  std::span<char> data() { return {buf_.get() + begin_, end_ - begin_}; }
  // Drops the first n bytes of data(); once none are left, the staging buffer goes back.
  void consume(std::size_t n);

  // Where the next read lands: the free room of the staging buffer (taken now if none is held).
  boost::asio::mutable_buffer prepare();
  // n bytes landed where prepare() pointed; a read that brought nothing to an empty buffer gives
  // the staging buffer back.
  void commit(std::size_t n);

  bool holding() const { return buf_ != nullptr; }
  // Keeps n bytes (at most the buffer's size) that were read elsewhere and not yet parsed; only
  // while nothing is held.
  void Keep(const char* bytes, std::size_t n);
  std::size_t size() const { return size_; }

 private:
  void Release();

  std::unique_ptr<char[]> buf_;
  std::uint32_t size_;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

}  // namespace platform::websocket
