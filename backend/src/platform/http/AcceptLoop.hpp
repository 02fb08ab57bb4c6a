#pragma once
// The accept loop: takes connections from the listener and hands each to a loop thread (the
// busiest that still has room, see Loop.hpp), where it is served on a coroutine of its own. Transient failures (no descriptors left, for instance) are
// logged and retried with a back-off from 5 ms doubling up to 1 s.
//
// Descriptors: when accepting fails for want of descriptors (EMFILE, ENFILE), every loop is asked to
// close its longest-waiting connections, those that wait for a request (see SessionWaiting.hpp), so
// that the retry finds room. For a second after such a failure, each connection accepted asks
// again while fewer than a reserve of descriptors are reckoned free, so that a client let in also
// finds a descriptor for its file and its relay rather than the next connections taking them all.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "platform/http/Handler.hpp"
#include "platform/http/Loop.hpp"

namespace platform::http {

// Returns the text of the failure that ended accepting (the listener closed, for instance).
boost::asio::awaitable<std::string> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, Loops& loops,
                                               const Handler& handler);

}  // namespace platform::http
