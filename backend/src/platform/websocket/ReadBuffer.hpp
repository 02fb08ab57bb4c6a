#pragma once
// The read buffer of a connection that holds no memory while it waits: while it holds no bytes,
// the next read lands in a small store the caller lends (its own idle space), and a staging buffer
// is taken from a per-thread pool only once there are bytes to parse. Consuming the last byte
// gives the staging buffer back.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform::websocket {

class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size) : size_(static_cast<std::uint32_t>(size == 0 ? 4096 : size)) {}
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Release(); }

  // The bytes read and not yet consumed.
  std::span<char> data() { return {buf_.get() + begin_, end_ - begin_}; }
  // Drops the first n bytes of data(); once none are left, the staging buffer goes back.
  void consume(std::size_t n);

  // Where the next read lands: `idle` while no staging buffer is held and `idle` is not empty,
  // else the free room of a staging buffer (taken now if none is held).
  boost::asio::mutable_buffer prepare(std::span<char> idle);
  // n bytes landed where prepare() pointed; bytes that landed in the idle store are moved into a
  // staging buffer, so the lender may reuse it at once.
  void commit(std::size_t n);

  bool holding() const { return buf_ != nullptr; }
  // Keeps n bytes (at most the buffer's size) that were read elsewhere and not yet parsed; only
  // while nothing is held.
  void Keep(const char* bytes, std::size_t n);
  std::size_t size() const { return size_; }

 private:
  void Release();

  std::unique_ptr<char[]> buf_;
  char* landing_ = nullptr;  // the idle store the last prepare() pointed at, if any
  std::uint32_t size_;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

}  // namespace platform::websocket
