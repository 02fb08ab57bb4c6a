#pragma once
// Closing a connection whose peer may still be sending. A close(2) with unread bytes pending makes
// the kernel send a reset, which can discard an answer the peer has not read yet (RFC 9112 section
// 9.6). So: send FIN, read and drop what still comes until the peer ends or one second has passed,
// then close.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace platform::http {

// The second that a closing connection is allowed to drain its input.
boost::asio::awaitable<void> LingeringClose(boost::asio::ip::tcp::socket& s);

// The same on a coroutine of its own on the socket's executor, for callers that cannot wait.
void LingeringCloseDetached(boost::asio::ip::tcp::socket s);

}  // namespace platform::http
