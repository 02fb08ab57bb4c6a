#pragma once
// One connection's requests, one after another: read a head, hand the request to the handler,
// skip what is left of its body, write the answer, and again while the connection is kept alive.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "platform/http/Handler.hpp"
#include "platform/http/SessionWaiting.hpp"

namespace platform::http {

// `waiting`, when given, is the list of the socket's loop on which the connection stands while it
// waits for a request (see SessionWaiting.hpp); it must outlive the connection.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket sock, std::string remote,
                                             const Handler& handler, WaitingConnections* waiting = nullptr);

// Serves the connection on a coroutine of its own on the socket's executor. Whatever escapes it is
// logged as "http: panic serving ADDR: TEXT" and ends only this connection.
void SpawnConnection(boost::asio::ip::tcp::socket sock, const Handler& handler,
                     WaitingConnections* waiting = nullptr);

}  // namespace platform::http
