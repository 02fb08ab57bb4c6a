#pragma once
// One connection's requests, one after another: read a head, hand the request to the handler,
// skip what is left of its body, write the answer, and again while the connection is kept alive.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "platform/http/Handler.hpp"
#include "platform/http/SessionWaiting.hpp"

namespace platform::http {

struct Loop;

// `loop`, when given, is the socket's loop (see Loop.hpp): the connection stands on its list of
// waiting connections while it waits for a request (see SessionWaiting.hpp), tells it of each
// request, and moves to another loop when asked to before it waits for its next request. It must
// outlive the connection.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket sock, std::string remote,
                                             const Handler& handler, Loop* loop = nullptr);

// Serves the connection on a coroutine of its own on the socket's executor. Whatever escapes it is
// logged as "http: panic serving ADDR: TEXT" and ends only this connection. A new connection (no
// `remote` yet) gets its socket options first; one that moves between loops keeps its own.
void SpawnConnection(boost::asio::ip::tcp::socket sock, const Handler& handler, Loop* loop = nullptr,
                     std::string remote = {});

}  // namespace platform::http
