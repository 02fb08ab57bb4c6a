#include "main/wsHandler.hpp"

#include <memory>

#include "main/BuildInfo.hpp"
#include "main/GatewaySession.hpp"
#include "main/MaskedFields.hpp"
#include "main/upgrader.hpp"
#include "platform/console/Console.hpp"

// GCC 12 takes Asio's recycled coroutine frames for a new/delete mismatch (they are allocated and
// freed by the same thread_info_base pair); the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace app {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

asio::awaitable<void> Upgrade(http::ResponseWriter& w, http::Request& r, std::shared_ptr<const Gateway> gateway) {
  auto [conn, err] = co_await upgrader.Upgrade(w, r);
  if (err) {
    co_await platform::console::LogAsync("upgrade failed: " + *err);
    co_return;
  }
  co_await platform::console::PrintlnAsync("WS Header: ", http::DefaultMapForm(r.header, MaskedFields));
  // The connection goes on in its session, on this same loop; the HTTP layer's request, parser and
  // buffers are released as this handler returns.
  GatewaySession::Start(std::make_unique<GatewaySession>(std::move(*conn), std::move(gateway)));
}

}  // namespace

http::Handler wsHandler(std::string VQ_FACE_URL, std::string VQ_FACE_PORT) {
  auto gateway =
      std::make_shared<const Gateway>(Gateway{std::move(VQ_FACE_URL), std::move(VQ_FACE_PORT), DaemonLogPath});
  return [gateway](http::ResponseWriter& w, http::Request& r) { return Upgrade(w, r, gateway); };
}

}  // namespace app
