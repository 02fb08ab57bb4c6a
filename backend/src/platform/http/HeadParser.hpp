#pragma once
// The request head parser: bytes in, request line and header fields out. No I/O, no exceptions
// (other than running out of memory), no limit on one field's length other than the head's own.
// The field lines are kept as they arrived, with an index (HeadBytes); what a head holds beyond its
// first part is drawn on the process-wide head budget. The message framing of RFC 9112 section 6
// is decided once the head is complete.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/HeadBytes.hpp"

namespace platform::http {

struct RequestHead {
  enum class Body : std::uint8_t { None, Length, Chunked };

  std::string method;
  std::string target;
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  // The field lines in received order, names as received (see HeadBytes::NameOf and ValueOf).
  HeadBytes fields;
  Body body = Body::None;
  std::uint64_t contentLength = 0;  // with Body::Length
  bool keepAlive = true;            // from the version and the well-formed Connection tokens
};

class HeadParser {
 public:
  enum class Status : std::uint8_t {
    NeedMore,        // every byte given was taken; the head goes on
    Done,            // the head is complete; `used` ends after its empty line
    BadRequest,      // 400, and the connection closes
    TooLarge,        // the head passed the limit, or the head budget: 431
    NotImplemented,  // a transfer coding this server does not decode: 501
  };

  // `limit` bounds the whole head, request line and final empty line included.
  explicit HeadParser(std::size_t limit) : limit_(limit) {}

  // Takes bytes of the head; `used` is how many were taken (all of them unless the head ended or
  // failed). After Done or a failure every further call returns the same status and takes nothing.
  Status Feed(std::string_view bytes, std::size_t& used);

  RequestHead& head() { return head_; }
  // Why the head was refused (for tests and the fuzz target; answers carry the status text only).
  std::string_view error() const { return error_; }

 private:
  enum class State : std::uint8_t { RequestLine, Fields, Finished };

  Status Line(std::string_view line);
  Status RequestLineOf(std::string_view line);
  Status Field(std::string_view line);
  Status Framing();
  Status Fail(Status s, const char* why);

  std::size_t limit_;
  std::size_t total_ = 0;  // bytes of the head taken so far
  State state_ = State::RequestLine;
  Status result_ = Status::NeedMore;
  RequestHead head_;
  const char* error_ = "";
};

}  // namespace platform::http
