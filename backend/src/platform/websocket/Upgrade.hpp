#pragma once
// The server side of the opening handshake: checks an HTTP request on the gateway's path, answers a
// refusal as plain text, or takes the network connection over and answers 101.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/Error.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/ResponseWriter.hpp"
#include "platform/websocket/Conn.hpp"

namespace platform::websocket {

struct Upgrader {
  // Size of the staging buffer a connection takes while it reads.
  std::size_t ReadBufferSize = 4096;
  // Bound on one incoming message (all its fragments); 0 means none.
  std::uint64_t ReadLimit = 0;
  // Origin rule; empty means CheckSameOrigin. No subprotocol and no extension is ever negotiated.
  std::function<bool(const http::Request&)> CheckOrigin;
  // Host rule checked after the origin rule (403 "websocket: host not allowed"); empty means any.
  std::function<bool(std::string_view host)> CheckHost;

  // On failure the request has been answered (or its connection closed) and the error says why.
  // On success the 101 response has gone out and the connection owns the network connection.
  boost::asio::awaitable<std::pair<std::unique_ptr<Conn>, platform::Error>> Upgrade(http::ResponseWriter& w,
                                                                                    http::Request& r) const;
};

}  // namespace platform::websocket
