#pragma once
// The writer's output buffer and its pieces (Writer.cpp), shared with writers of other shapes of
// JSON that follow the same rules.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::json::detail {

// Gathers small writes in a buffer of its own and appends them to the string in blocks, so that
// the string only grows by appending (never touching memory it has not filled yet). With a limit,
// the string never grows past it: once a block would take it further, nothing more is appended and
// over() is true.
class Sink {
 public:
  explicit Sink(std::string& out, std::size_t limit = static_cast<std::size_t>(-1)) : out_(out), limit_(limit) {}
  ~Sink() { Flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n (at most kBlock) more bytes; write them at the pointer, then Advance.
  char* Room(std::size_t n) {
    if (kBlock - used_ < n) Flush();
    return block_ + used_;
  }
  void Advance(std::size_t n) { used_ += n; }
  // Whether some bytes were left out for the limit (the string is then cut short).
  bool over() {
    Flush();
    return over_;
  }
  void Put(char c) {
    *Room(1) = c;
    ++used_;
  }
  void Put(const char* p, std::size_t n) {
    if (n > kBlock / 4) {
      Flush();
      Append(p, n);
      return;
    }
    std::memcpy(Room(n), p, n);
    used_ += n;
  }

 private:
  static constexpr std::size_t kBlock = 8192;
  void Flush() {
    Append(block_, used_);
    used_ = 0;
  }
  void Append(const char* p, std::size_t n) {
    if (over_ || n > limit_ - std::min(limit_, out_.size())) {
      over_ = true;
      return;
    }
    out_.append(p, n);
  }

  std::string& out_;
  const std::size_t limit_;
  bool over_ = false;
  std::size_t used_ = 0;
  char block_[kBlock];
};


// The pieces of Writer.hpp's AppendString, AppendInteger and AppendNumber, into a Sink.
void PutString(Sink& out, std::string_view text);
void PutInteger(Sink& out, std::int64_t number);
void PutNumber(Sink& out, double number);

// AppendString, unless `out` would pass `limit` bytes: then false, and `out` is cut short.
bool AppendStringWithin(std::string& out, std::string_view text, std::size_t limit);

}  // namespace platform::json::detail
