#include "platform/http/AcceptLoop.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <tuple>

#include <sys/resource.h>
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
// How long after a failure for want of descriptors accepted connections keep asking for room.
constexpr milliseconds kShortFor{1000};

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

// Asks each loop to close its longest-waiting connections, unless it has yet to do the last ask.
void AskToCloseWaiting(const Loops& loops) {
  for (const auto& loop : loops) {
    if (loop->closeAsked.exchange(true, std::memory_order_acq_rel)) continue;
    asio::post(loop->ctx, [&l = *loop]() noexcept {
      l.closeAsked.store(false, std::memory_order_release);
      l.closed.fetch_add(l.waiting.CloseLongestWaiting(), std::memory_order_relaxed);
    });
  }
}

std::size_t ClosedSoFar(const Loops& loops) {
  std::size_t n = 0;
  for (const auto& loop : loops) n += loop->closed.load(std::memory_order_relaxed);
  return n;
}

// The process's open-file limit (raised to the hard limit at start-up).
std::size_t OpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(lim.rlim_cur);
}

bool LackOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// The descriptors to keep free for the clients let in once descriptors ran short: a sixteenth of
// the open-file limit (nginx reuses its idle connections in advance below a sixteenth free), at
// least 8 and at most 256.
std::size_t DescriptorReserve(std::size_t openFileLimit) {
  return std::clamp<std::size_t>(openFileLimit / 16, 8, 256);
}

}  // namespace

asio::awaitable<std::string> AcceptLoop(tcp::acceptor& acceptor, Loops& loops, const Handler& handler) {
  milliseconds delay{0};
  boost::system::error_code ec;
  acceptor.native_non_blocking(true, ec);
  if (ec) co_return ec.message();
  const std::size_t reserve = DescriptorReserve(OpenFileLimit());
  // Since the last failure for want of descriptors (none free then): when it came, how many
  // connections the loops had closed by then, and how many have been accepted since.
  bool short_ = false;
  std::chrono::steady_clock::time_point shortSince;
  std::size_t closedBefore = 0, acceptedSince = 0;
  for (;;) {
    const int fd = AcceptBare(acceptor, ec);
    if (fd >= 0) {
      delay = milliseconds(0);
      if (short_) {
        // What is free is reckoned from that failure: what the loops closed since, less what was
        // accepted since (files and relays give theirs back). Past a second without another
        // failure, descriptors are taken to suffice again.
        ++acceptedSince;
        if (std::chrono::steady_clock::now() - shortSince > kShortFor) {
          short_ = false;
        } else if (ClosedSoFar(loops) - closedBefore < acceptedSince + reserve) {
          AskToCloseWaiting(loops);
        }
      }
      HandOver(loops.ForNew(), fd, handler);
      continue;
    }
    if (ec == asio::error::would_block) {
      std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;
    }
    if (!Temporary(ec.value())) co_return ec.message();
    if (LackOfDescriptors(ec)) {
      short_ = true;
      shortSince = std::chrono::steady_clock::now();
      closedBefore = ClosedSoFar(loops);
      acceptedSince = 0;
      AskToCloseWaiting(loops);
    }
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
