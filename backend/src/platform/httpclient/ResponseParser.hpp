#pragma once
// An HTTP/1.x response as it arrives on a client connection (RFC 9112): the head, then the body
// framed by chunked coding, Content-Length or the connection's end. Bytes in, events out; no I/O,
// no exceptions. Body data is handed out as pieces of the caller's own bytes, never copied.
// Interim (1xx) heads are read and skipped. The head is kept whole until its end, within a limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/ChunkedBody.hpp"

namespace platform::httpclient {

struct ResponseHead {
  int status = 0;
  int minorVersion = 1;                  // HTTP/1.minorVersion
  std::optional<std::string> location;   // the first Location field, blanks around it removed
  std::string contentEncoding;           // the Content-Encoding fields joined by ", "
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;  // the connection may carry another request after this answer
};

class ResponseParser {
 public:
  enum class Status : std::uint8_t {
    NeedMore,  // every byte given was taken; give more
    Head,      // the final head is read: head() holds it
    Data,      // `data` holds a piece of the body (a part of the bytes given)
    Done,      // the answer is complete; bytes after `used` are not part of it
    Bad,       // the answer breaks the protocol: error() says how
  };

  // The whole head (status line and fields) may not pass headLimit bytes.
  explicit ResponseParser(std::size_t headLimit = kDefaultHeadLimit) : headLimit_(headLimit) {}

  // Takes bytes of the answer until the next event. `used` is how many were taken (those of `data`
  // included); call again with the rest. After Done or Bad, nothing more is taken.
  Status Feed(std::string_view bytes, std::size_t& used, std::string_view& data) noexcept;

  // The connection ended: Done for a body that runs to the connection's end, Bad otherwise.
  Status End() noexcept;

  // Ready for the next answer on the same connection.
  void Reset() noexcept;

  const ResponseHead& head() const { return head_; }
  // The final head was read (a head refused as unreadable is not one: its answer has no head).
  bool headDone() const { return headRead_; }
  // No byte of any answer (interim heads included) has arrived yet.
  bool nothingReceived() const { return !received_; }
  std::string_view error() const { return error_; }

  static constexpr std::size_t kDefaultHeadLimit = 300 * 1024;

 private:
  enum class State : std::uint8_t {
    Head,
    Length,      // Content-Length body
    UntilClose,  // body to the connection's end
    Chunked,     // chunked body, read by chunks_
    Done,
    Failed
  };

  Status fail(const char* why) noexcept;
  // Reads the head at the start of `bytes` (in headBuf_, or where it arrived) when it is there whole,
  // up to its empty line, whose end `length` is set to: sets the body state, or skips an interim
  // answer (NeedMore). A head not there whole (or a first line that is not "HTTP/...", which the
  // line-by-line reading names) leaves `length` at 0 and the parser as it was.
  Status readHead(std::string_view bytes, std::size_t& length) noexcept;

  std::size_t headLimit_;
  State state_ = State::Head;
  bool received_ = false;
  bool headRead_ = false;
  std::string headBuf_;
  ResponseHead head_;
  std::uint64_t left_ = 0;  // Content-Length body bytes still to come
  http::ChunkedBody chunks_;  // made anew, with the answers' rules, for each chunked body
  const char* error_ = "";
};

}  // namespace platform::httpclient
