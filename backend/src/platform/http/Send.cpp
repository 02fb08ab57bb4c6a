#include "platform/http/Send.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
      continue;
    }
    if (n == 0) co_return boost::system::error_code(EIO, boost::system::system_category());  // file shrank
    if (auto ec = co_await AfterShortWrite(s, errno)) co_return ec;
  }
  co_return boost::system::error_code{};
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

  // The head goes out together with leading in-memory parts; file ranges go out with sendfile.
  for (const auto& part : parts) {
    if (auto* str = std::get_if<std::string>(&part)) {
      pending.append(*str);
      continue;
    }
    if (!pending.empty()) {
      if (auto ec = co_await SendBytes(s, pending, true)) co_return ec;
      pending.clear();
    }
    if (auto ec = co_await SendFile(s, std::get<FileRange>(part))) co_return ec;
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
