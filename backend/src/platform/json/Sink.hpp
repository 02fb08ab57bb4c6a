#pragma once
// The writer's output buffer and its pieces (Writer.cpp), shared with writers of other shapes of
// JSON that follow the same rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::json::detail {

// Gathers small writes in a buffer of its own and appends them to the string in blocks, so that
// the string only grows by appending (never touching memory it has not filled yet).
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  ~Sink() { Flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n (at most kBlock) more bytes; write them at the pointer, then Advance.
  char* Room(std::size_t n) {
    if (kBlock - used_ < n) Flush();
    return block_ + used_;
  }
  void Advance(std::size_t n) { used_ += n; }
  void Put(char c) {
    *Room(1) = c;
    ++used_;
  }
  void Put(const char* p, std::size_t n) {
    if (n > kBlock / 4) {
      Flush();
      out_.append(p, n);
      return;
    }
    std::memcpy(Room(n), p, n);
    used_ += n;
  }

 private:
  static constexpr std::size_t kBlock = 8192;
  void Flush() {
    out_.append(block_, used_);
    used_ = 0;
  }

  std::string& out_;
  std::size_t used_ = 0;
  char block_[kBlock];
};


// The pieces of Writer.hpp's AppendString, AppendInteger and AppendNumber, into a Sink.
void PutString(Sink& out, std::string_view text);
void PutInteger(Sink& out, std::int64_t number);
void PutNumber(Sink& out, double number);

}  // namespace platform::json::detail
