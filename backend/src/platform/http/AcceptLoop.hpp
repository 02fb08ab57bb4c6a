#pragma once
// The accept loop: takes connections from the listener and hands each to a loop thread, where it is
// served on a coroutine of its own. Transient failures (no descriptors left, for instance) are
// logged and retried with a back-off from 5 ms doubling up to 1 s.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/Handler.hpp"

namespace platform::http {

// Returns the text of the failure that ended accepting (the listener closed, for instance).
boost::asio::awaitable<std::string> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                               const std::vector<std::unique_ptr<boost::asio::io_context>>& loops,
                                               const Handler& handler);

}  // namespace platform::http
