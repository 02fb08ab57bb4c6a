#include "main/upgrader.hpp"

#include "platform/websocket/Handshake.hpp"

namespace app {

const platform::websocket::Upgrader upgrader = [] {
  platform::websocket::Upgrader u;
  u.ReadBufferSize = 4096;
  // Without a bound a page could make the server gather a message until memory runs out.
  u.ReadLimit = GatewayReadLimit;
  // Same-origin alone cannot tell a DNS-rebinding site from the page; the gateway can drive the
  // backend and stop the server, so it also only answers to local host names.
  u.CheckHost = platform::websocket::IsLocalHost;
  return u;
}();

}  // namespace app
