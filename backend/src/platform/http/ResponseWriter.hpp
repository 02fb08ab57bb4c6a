#pragma once
// The response a handler builds. The connection writes it once the handler returns: status line,
// the handler's header fields, Date and Content-Length, then the body parts (file ranges go out with
// sendfile). A HEAD request gets the same head without body.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/MemoryBudget.hpp"
#include "platform/http/Header.hpp"
#include "platform/http/Ranges.hpp"

namespace platform::http {

// An open file descriptor, closed when the last holder lets it go.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct FileRange {
  std::shared_ptr<File> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Ranges of an open file as a multipart/byteranges body, its part heads made as it is sent.
struct FileByteranges {
  std::shared_ptr<File> file;
  std::shared_ptr<const Byteranges> parts;
};

using BodyPart = std::variant<std::string, FileRange, FileByteranges>;

// One piece of a body as it goes out: bytes or a range of a file.
using BodyPiece = std::variant<std::string_view, FileRange>;

// Walks a body piece by piece; a multipart body yields each part's head, then its range, and at
// the end its closing delimiter, the heads made one at a time in one small buffer.
class BodyPieces {
 public:
  explicit BodyPieces(const std::vector<BodyPart>& parts) : parts_(parts) {}
  // The next piece (bytes stay valid until the next call); false after the last.
  bool Next(BodyPiece& piece);

 private:
  const std::vector<BodyPart>& parts_;
  std::size_t part_ = 0;
  std::size_t step_ = 0;  // within a multipart part: head, range, head, range, ..., tail
  std::string scratch_;
};

// The network connection taken over by a handler, with the bytes the server had read past the
// request head (pipelined data the handler must account for).
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

class ResponseWriter {
 public:
  using Hijacker = std::function<Hijacked()>;
  explicit ResponseWriter(Hijacker hijacker = {}) : hijacker_(std::move(hijacker)) {}

  Header& header() { return header_; }
  const Header& header() const { return header_; }

  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends body bytes (a status of 200 is implied when none was written).
  void Write(std::string_view bytes);
  // Appends a range of an open file to the body.
  void WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length);
  // Appends ranges of an open file as a multipart/byteranges body.
  void WriteByteranges(std::shared_ptr<File> file, Byteranges parts);

  bool wroteHeader() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<BodyPart>& body() const { return body_; }
  std::uint64_t bodyLength() const;

  // Takes the network connection over. Afterwards the server writes nothing on it and does not
  // close it; the handler owns it. Only valid once per request, and only where a connection exists.
  bool canHijack() const { return static_cast<bool>(hijacker_); }
  Hijacked Hijack();
  bool hijacked() const { return hijacked_; }

  // Keeps a draw on the process memory budget for what the body holds, given back with the writer.
  void Hold(platform::BudgetShare share) { held_ = std::move(share); }

 private:
  Header header_;
  int status_ = 0;
  std::vector<BodyPart> body_;
  Hijacker hijacker_;
  bool hijacked_ = false;
  platform::BudgetShare held_;
};

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// How the connection frames an answer: the request's method and version and whether the
// connection closes after it.
struct AnswerFraming {
  bool isHead = false;
  unsigned versionMinor = 1;
  bool closeAfter = false;
  bool keepAliveHeader10 = false;  // an HTTP/1.0 client asked for keep-alive and gets it
};

// The status line and header fields of the answer, sorted by name, with Date, Content-Length and
// Connection added as the framing needs them, ended by the empty line. Line breaks inside values
// become blanks.
std::string SerializeHead(const ResponseWriter& w, const AnswerFraming& framing);

// Whether an answer with this status may carry a body (RFC 9110 section 6.4.1).
bool BodyAllowed(int status);

// A plain-text error answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status and the body text followed by a line feed. Header fields set earlier stay.
void Error(ResponseWriter& w, std::string_view text, int status);

}  // namespace platform::http
