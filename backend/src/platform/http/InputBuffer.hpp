#pragma once
// The bytes read from a connection and not parsed yet. A connection that waits for its next bytes
// holds no buffer: it takes one from its loop thread's small stock of spare buffers when it reads,
// and gives it back once everything read has been parsed, so that a busy connection neither
// allocates nor clears memory per request.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::http {

class InputBuffer {
 public:
  // The size of a buffer from the stock, and the least room one read is given.
  static constexpr std::size_t kChunk = 16 * 1024;

  InputBuffer() = default;
  ~InputBuffer() { release(); }
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  std::string_view data() const { return {buf_.get() + start_, end_ - start_}; }
  bool empty() const { return start_ == end_; }
  void consume(std::size_t n);

  // Room for the next read, at least kChunk bytes, after the unparsed bytes; `commit` adds what
  // the read put there.
  char* prepare();
  std::size_t room() const { return size_ - end_; }
  void commit(std::size_t n) { end_ += n; }

  // Gives the buffer back when nothing unparsed is left in it.
  void release();
  // The unparsed bytes, the buffer given back.
  std::string take();

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace platform::http
