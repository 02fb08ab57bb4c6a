#pragma once
// The accept loop: takes connections from the listener and hands each to a loop thread, where it is
// served on a coroutine of its own. Transient failures (no descriptors left, for instance) are
// logged and retried with a back-off from 5 ms doubling up to 1 s.
//
// Descriptors: when accepting fails for want of descriptors (EMFILE, ENFILE), every loop is asked to
// close its longest-waiting connections, those that wait for a request (see SessionWaiting.hpp), so
// that the retry finds room. For a second after such a failure, each connection accepted asks
// again while fewer than a reserve of descriptors are reckoned free, so that a client let in also
// finds a descriptor for its file and its relay rather than the next connections taking them all.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/LoopState.hpp"
#include "platform/http/Handler.hpp"
#include "platform/http/SessionWaiting.hpp"

namespace platform::http {

// One loop thread: its context and the connections on it that wait for a request.
struct Loop {
  // What the loop keeps for its connections, current on its thread while it runs. Declared first:
  // it goes after the context and every connection in it. Held apart, so that its buffers are not
  // cleared when a Loop is.
  std::unique_ptr<LoopState> state = std::make_unique<LoopState>();
  // Declared before the context, which may destroy waiting connections when it is destroyed.
  WaitingConnections waiting;
  boost::asio::io_context ctx{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // A close of waiting connections has been posted and has not run yet.
  std::atomic<bool> closeAsked{false};
  // Connections closed so far to make room.
  std::atomic<std::size_t> closed{0};
};

// Returns the text of the failure that ended accepting (the listener closed, for instance).
boost::asio::awaitable<std::string> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                               const std::vector<std::unique_ptr<Loop>>& loops,
                                               const Handler& handler);

}  // namespace platform::http
