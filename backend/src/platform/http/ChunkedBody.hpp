#pragma once
// The chunked transfer coding of a request body (RFC 9112 section 7.1), decoded only to be skipped:
// bytes in, how many of them were body data out. No I/O; extensions and trailer fields are read
// and dropped, each line bounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::http {

class ChunkedBody {
 public:
  enum class Status : std::uint8_t { NeedMore, Done, BadRequest };

  // Takes bytes of the body; `used` is how many were taken (all unless the body ended or failed),
  // `data` how many of those were chunk data.
  Status Feed(std::string_view bytes, std::size_t& used, std::uint64_t& data);

  // Chunk data announced by the current chunk's size line and not yet taken.
  std::uint64_t pending() const { return state_ == State::Data ? left_ : 0; }
  std::string_view error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    Size,
    Extension,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    Trailer,
    TrailerLf,
    EndLf,
    Done,
    Failed
  };

  Status Fail(const char* why);

  State state_ = State::Size;
  std::uint64_t left_ = 0;  // the chunk size while it is read, then the data still to come
  unsigned digits_ = 0;
  std::size_t lineBytes_ = 0;  // bytes of the current extension or trailer line
  const char* error_ = "";
};

}  // namespace platform::http
