#pragma once
// Writing answers on a connection's non-blocking socket: bytes with send(2), file ranges with
// sendfile(2) (small ones are read and sent with the bytes around them), waiting for writability
// when the kernel's buffer is full.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "platform/http/ResponseWriter.hpp"

namespace platform::http {

// `more` tells the kernel that further bytes follow at once (MSG_MORE).
boost::asio::awaitable<boost::system::error_code> SendBytes(boost::asio::ip::tcp::socket& s, std::string_view data,
                                                            bool more);

// The handler's answer: the head of SerializeHead, then the body unless the framing forbids one.
boost::asio::awaitable<boost::system::error_code> WriteResponse(boost::asio::ip::tcp::socket& s,
                                                                const ResponseWriter& w, const AnswerFraming& framing);

// An answer written before a request could be handed to a handler ("400 Bad Request"); the
// connection closes after it.
boost::asio::awaitable<void> WriteRawError(boost::asio::ip::tcp::socket& s, std::string_view status,
                                           std::string_view body);

}  // namespace platform::http
