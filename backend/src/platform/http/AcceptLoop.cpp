#include "platform/http/AcceptLoop.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "platform/console/Console.hpp"
#include "platform/http/Session.hpp"
#include "platform/text/Endpoint.hpp"
#include "platform/text/Errno.hpp"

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


}  // namespace

asio::awaitable<std::string> AcceptLoop(tcp::acceptor& acceptor,
                                        const std::vector<std::unique_ptr<asio::io_context>>& loops,
                                        const Handler& handler) {
  size_t next = 0;
  milliseconds delay{0};
  for (;;) {
    auto& loop = *loops[next++ % loops.size()];
    auto [ec, sock] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      delay = milliseconds(0);
      SpawnConnection(std::move(sock), handler);
      continue;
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
