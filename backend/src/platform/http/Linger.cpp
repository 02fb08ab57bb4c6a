/*
 * Ends the sending side of a connection, reads and discards input until the peer ends or a timer
 * fires, then closes the socket. The detached form moves the socket into a coroutine of its own
 * and logs what that coroutine throws.
 */
#include "platform/http/Linger.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/console/Console.hpp"
#include "platform/text/Exception.hpp"

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kLinger = std::chrono::seconds(1);

asio::awaitable<void> DrainToEnd(tcp::socket& s) {
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    // as_tuple returns the error as a value instead of throwing; the end of the stream arrives as
    // an error too and ends the loop.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> Wait(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> LingeringClose(tcp::socket& s) {
  boost::system::error_code ignored;
  if (!s.is_open()) co_return;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  // When the shutdown fails there is no point in draining, and the socket is closed at once.
  if (!ignored) {
    asio::steady_timer timer(s.get_executor(), kLinger);
    // Whichever side finishes first cancels the other.
    co_await (DrainToEnd(s) || Wait(timer));
  }
  s.close(ignored);
}

namespace {
asio::awaitable<void> LingerOwned(tcp::socket s) { co_await LingeringClose(s); }
}  // namespace

void LingeringCloseDetached(tcp::socket s) {
  // Taken before the socket is moved from in the call below.
  auto executor = s.get_executor();
  // Nothing in it throws but allocation; the socket closes with the coroutine either way.
  asio::co_spawn(executor, LingerOwned(std::move(s)), [](std::exception_ptr e) {
    if (e) platform::console::LogQueued("http: closing a connection failed: " + text::ExceptionText(e));
  });
}

}  // namespace platform::http
