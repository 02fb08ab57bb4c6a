#include "platform/http/Send.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A file range this small is read into the answer and goes out with the head in one send: for a
// small file that costs less than a send and a sendfile.
constexpr std::uint64_t kInlineFileMax = 16 * 1024;
// Bytes gathered for one send at most; a longer run of parts is sent in pieces.
constexpr std::size_t kPendingMax = 64 * 1024;

// After a send or sendfile that took nothing: a full socket buffer is waited out and an interrupted
// call tried again (no error); anything else ends the write.
asio::awaitable<boost::system::error_code> AfterShortWrite(tcp::socket& s, int err) {
  if (err == EINTR) co_return boost::system::error_code{};
  if (err == EAGAIN || err == EWOULDBLOCK) {
    auto [ec] = co_await s.async_wait(tcp::socket::wait_write, use_tuple);
    co_return ec;
  }
  co_return boost::system::error_code(err, boost::system::system_category());
}

asio::awaitable<boost::system::error_code> SendFile(tcp::socket& s, const FileRange& range) {
  int fd = s.native_handle();
  off_t off = static_cast<off_t>(range.offset);
  std::uint64_t left = range.length;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(fd, range.file->fd(), &off, chunk);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      // A short write means a full socket buffer: wait for room instead of a call that would
      // only say so (and read ahead from the file for nothing).
      if (left > 0 && static_cast<size_t>(n) < chunk) {
        if (auto ec = co_await AfterShortWrite(s, EAGAIN)) co_return ec;
      }
      continue;
    }
    if (n == 0) co_return boost::system::error_code(EIO, boost::system::system_category());  // file shrank
    if (auto ec = co_await AfterShortWrite(s, errno)) co_return ec;
  }
  co_return boost::system::error_code{};
}

// Appends a file range to `out`. False when the file gave fewer bytes (it shrank) or could not be
// read; what it gave is kept.
bool ReadRange(const FileRange& range, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(range.length));
  std::size_t got = 0;
  while (got < range.length) {
    ssize_t n = ::pread(range.file->fd(), out.data() + at + got, static_cast<std::size_t>(range.length) - got,
                        static_cast<off_t>(range.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(at + got);
  return got == range.length;
}

}  // namespace

asio::awaitable<boost::system::error_code> SendBytes(tcp::socket& s, std::string_view data, bool more) {
  int fd = s.native_handle();
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (auto ec = co_await AfterShortWrite(s, errno)) co_return ec;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> WriteResponse(tcp::socket& s, const ResponseWriter& w,
                                                         const AnswerFraming& framing) {
  std::string pending = SerializeHead(w, framing);
  const auto& parts = w.body();
  if (!BodyAllowed(w.status()) || framing.isHead || parts.empty()) co_return co_await SendBytes(s, pending, false);

  // The head goes out together with the in-memory pieces and the small file ranges that follow it;
  // larger file ranges go out with sendfile. A multipart body's part heads are made as they are
  // reached, so what is held at once stays small whatever the number of parts.
  BodyPieces pieces(parts);
  BodyPiece piece;
  while (pieces.Next(piece)) {
    auto* str = std::get_if<std::string_view>(&piece);
    auto* range = std::get_if<FileRange>(&piece);
    const std::size_t size = str != nullptr ? str->size() : static_cast<std::size_t>(range->length);
    const bool inline_ = str != nullptr || range->length <= kInlineFileMax;
    if (!pending.empty() && (!inline_ || pending.size() + size > kPendingMax)) {
      if (auto ec = co_await SendBytes(s, pending, true)) co_return ec;
      pending.clear();
    }
    if (str != nullptr) {
      pending.append(*str);
    } else if (!inline_) {
      if (auto ec = co_await SendFile(s, *range)) co_return ec;
    } else if (!ReadRange(*range, pending)) {
      // The file shrank or failed: what it gave goes out, and the connection ends as with sendfile.
      if (auto ec = co_await SendBytes(s, pending, false)) co_return ec;
      co_return boost::system::error_code(EIO, boost::system::system_category());
    }
  }
  if (!pending.empty()) co_return co_await SendBytes(s, pending, false);
  co_return boost::system::error_code{};
}

asio::awaitable<void> WriteRawError(tcp::socket& s, std::string_view status, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text.append(status);
  text.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  text.append(body);
  co_await SendBytes(s, text, false);
}

}  // namespace platform::http
