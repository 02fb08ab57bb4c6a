#include "platform/http/AcceptLoop.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/console/Console.hpp"
#include "platform/http/Session.hpp"
#include "platform/text/Endpoint.hpp"
#include "platform/text/Errno.hpp"
#include "platform/text/Exception.hpp"

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kFirstWait{5};
constexpr milliseconds kLongestWait{1000};

std::string DurationText(milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Failures of accept that pass: the listener stays usable.
bool Temporary(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM: return true;
    default: return false;
  }
}


// Takes one waiting connection from the listener as a bare descriptor, registered with no loop
// (close-on-exec, so that no process the server starts holds it open): the descriptor, or -1 with
// `ec` set, would_block when none is waiting. As Asio's accept does, a call interrupted and a
// connection aborted before it was taken are passed over.
int AcceptBare(tcp::acceptor& acceptor, boost::system::error_code& ec) {
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ec.clear();
      return fd;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec.assign(err, boost::system::system_category());
    }
    return -1;
  }
}

// A connection's descriptor on its way to its loop thread: closed if it never gets there.
struct BareConnection {
  int fd;
  explicit BareConnection(int f) : fd(f) {}
  BareConnection(BareConnection&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  BareConnection& operator=(BareConnection&&) = delete;
  ~BareConnection() {
    if (fd >= 0) ::close(fd);
  }
};

// The connection becomes a socket of its loop on the loop's own thread, which registers it: every
// reactor operation on a loop's sockets happens on that loop's thread (see Server::Serve). A
// connection that cannot be taken on (registered, or its coroutine made) is closed and logged.
void HandOver(asio::io_context& loop, int fd, const Handler& handler) {
  asio::post(loop, [&loop, conn = BareConnection(fd), &handler]() mutable noexcept {
    try {
      tcp::socket sock(loop);
      boost::system::error_code ec;
      sock.assign(tcp::v4(), conn.fd, ec);
      if (ec) {
        platform::console::LogQueued("http: Accept error: registering a connection: " +
                                     text::ErrnoTextKeepAcronym(ec.value()));
        return;
      }
      conn.fd = -1;
      SpawnConnection(std::move(sock), handler);
    } catch (...) {
      try {
        platform::console::LogQueued("http: Accept error: taking on a connection: " +
                                     text::ExceptionText(std::current_exception()));
      } catch (...) {
      }
    }
  });
}

}  // namespace

asio::awaitable<std::string> AcceptLoop(tcp::acceptor& acceptor,
                                        const std::vector<std::unique_ptr<asio::io_context>>& loops,
                                        const Handler& handler) {
  size_t next = 0;
  milliseconds delay{0};
  boost::system::error_code ec;
  acceptor.native_non_blocking(true, ec);
  if (ec) co_return ec.message();
  for (;;) {
    const int fd = AcceptBare(acceptor, ec);
    if (fd >= 0) {
      delay = milliseconds(0);
      HandOver(*loops[next++ % loops.size()], fd, handler);
      continue;
    }
    if (ec == asio::error::would_block) {
      std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
    }
    if (!Temporary(ec.value())) co_return ec.message();
    delay = delay.count() == 0 ? kFirstWait : std::min(delay * 2, kLongestWait);
    boost::system::error_code ignored;
    co_await platform::console::LogAsync("http: Accept error: accept tcp4 " + text::EndpointText(acceptor.local_endpoint(ignored)) +
                           ": accept4: " + text::ErrnoTextKeepAcronym(ec.value()) + "; retrying in " +
                           DurationText(delay));
    asio::steady_timer timer(acceptor.get_executor(), delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace platform::http
