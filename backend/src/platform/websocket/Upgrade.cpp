/*
 * Turns an HTTP request into a WebSocket connection in two stages. The request checks run first,
 * while the ResponseWriter still has the connection, so a failed check is answered with an HTTP
 * status. Once Hijack() has succeeded, a failure sends no HTTP status and reaches the caller only
 * as a null Conn with an error. The socket moves from the Hijacked value through ToLoopSocket into
 * the Conn, which writes the 101 before it is handed to the caller.
 */
#include "platform/websocket/Upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <string>

#include "platform/websocket/Handshake.hpp"

namespace platform::websocket {

namespace asio = boost::asio;

asio::awaitable<std::pair<std::unique_ptr<Conn>, platform::Error>> Upgrader::Upgrade(http::ResponseWriter& w,
                                                                                     http::Request& r) const {
  using Result = std::pair<std::unique_ptr<Conn>, platform::Error>;
  // The client gets only the status and its standard text; the detailed reason goes back to the
  // caller.
  auto refuse = [&w](int status, std::string reason) {
    w.header().Set("Sec-Websocket-Version", "13");
    http::Error(w, http::StatusText(status), status);
    return Result{nullptr, std::move(reason)};
  };

  // RFC 6455 4.2.1: the checks in this order.
  if (r.method != "GET") co_return refuse(405, "websocket: method not GET");
  if (!TokenListContainsValue(r.header, "Sec-Websocket-Version", "13")) {
    co_return refuse(400, "websocket: version != 13");
  }
  if (!TokenListContainsValue(r.header, "Connection", "upgrade")) {
    co_return refuse(400, "websocket: could not find connection header with token 'upgrade'");
  }
  if (!TokenListContainsValue(r.header, "Upgrade", "websocket")) {
    co_return refuse(400, "websocket: could not find upgrade header with token 'websocket'");
  }
  if (!(CheckOrigin ? CheckOrigin(r) : CheckSameOrigin(r))) co_return refuse(403, "websocket: origin not allowed");
  if (CheckHost && !CheckHost(r.host)) co_return refuse(403, "websocket: host not allowed");
  const std::string key(r.header.Get("Sec-Websocket-Key"));
  if (key.empty()) co_return refuse(400, "websocket: key missing or blank");

  // Tested before the takeover, while a 500 can still be written through w.
  if (!w.canHijack()) co_return refuse(500, "http: connection cannot be taken over");
  std::optional<http::Hijacked> hijacked;
  try {
    hijacked.emplace(w.Hijack());
  } catch (const std::exception& e) {
    co_return refuse(500, e.what());
  }
  boost::system::error_code ec;
  if (!hijacked->buffered.empty()) {
    // Bytes sent before the 101 cannot be told apart from frames: refuse without an answer.
    hijacked->socket.close(ec);
    co_return Result{nullptr, "websocket: client sent data before handshake is complete"};
  }
  hijacked->buffered = std::string();

  const std::string response = SwitchingProtocolsResponse(key);
  std::optional<LoopSocket> socket = ToLoopSocket(std::move(hijacked->socket), ec);
  if (!socket) co_return Result{nullptr, "websocket: " + ec.message()};
  auto conn = std::make_unique<Conn>(std::move(*socket), ReadLimit, ReadBufferSize);
  // The 101 is plain HTTP text rather than a frame, and it must go out before the caller can send
  // frames on conn.
  if (platform::Error err = co_await conn->WriteRaw(response)) {
    conn->Close();
    co_return Result{nullptr, std::move(err)};
  }
  co_return Result{std::move(conn), platform::Error{}};
}

}  // namespace platform::websocket
