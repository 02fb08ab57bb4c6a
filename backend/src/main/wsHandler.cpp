#include "main/wsHandler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>

#include "customTypes/Json.hpp"
#include "main/MaskedFields.hpp"
#include "main/dispatchRequest.hpp"
#include "main/upgrader.hpp"
#include "platform/console/Console.hpp"

namespace app {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::websocket::Conn;
using platform::websocket::Message;

struct Backend {
  std::string faceUrl;
  std::string facePort;
};

// Room of a request's payload kept between messages.
constexpr std::size_t kKeptPayload = 256;

// Completion of a connection's coroutine: an exception that escaped it is logged; the connection
// was closed as its coroutine ended.
struct LogFailure {
  std::string remote;
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      platform::console::LogQueued("http: panic serving " + remote + ": " + failure.what());
    } catch (...) {
      platform::console::LogQueued("http: panic serving " + remote + ": unknown failure");
    }
  }
};

// Decodes one request, dispatches it and writes its reply, if any, in the request's message type.
// False when the write failed: the failure is logged and the connection closed.
asio::awaitable<bool> Answer(Conn& conn, Message& message, const Backend& backend) {
  customTypes::IncomeMessage request;
  customTypes::Read(message.payload, request);  // the error is ignored: whatever was read is used
  // A small request's room is kept for the next one (no allocation per message); a large one's is
  // given back, so that a connection waiting for its next message holds little.
  if (message.payload.capacity() > kKeptPayload) {
    message.payload = std::string();
  } else {
    message.payload.clear();
  }
  std::optional<Reply> reply = co_await dispatchRequest(request, backend.faceUrl, backend.facePort);
  if (!reply) co_return true;
  if (platform::Error err = co_await conn.WriteMessage(message.type, reply->payload)) {
    co_await platform::console::LogAsync(std::string(reply->label) + " " + *err);
    conn.Close();
    co_return false;
  }
  co_return true;
}

// One request at a time: read, answer, read the next, until a read or a write fails.
asio::awaitable<void> Serve(std::unique_ptr<Conn> conn, std::shared_ptr<const Backend> backend) {
  Message message;
  for (;;) {
    if (platform::Error err = co_await conn->ReadMessage(message)) {
      co_await platform::console::LogAsync("read failed: " + *err);
      conn->Close();
      co_return;
    }
    if (!co_await Answer(*conn, message, *backend)) co_return;
  }
}

asio::awaitable<void> Upgrade(http::ResponseWriter& w, http::Request& r, std::shared_ptr<const Backend> backend) {
  auto [conn, err] = co_await upgrader.Upgrade(w, r);
  if (err) {
    co_await platform::console::LogAsync("upgrade failed: " + *err);
    co_return;
  }
  co_await platform::console::PrintlnAsync("WS Header: ", http::DefaultMapForm(r.header, MaskedFields));
  // The connection goes on in a coroutine of its own on this same loop thread; the HTTP layer's
  // request, parser and buffers are released as this handler returns. Every way out of Serve closes
  // the connection (browser_close ends the process instead).
  // (No co_await inside the co_spawn call itself: its temporaries must not span a suspension.)
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, Serve(std::move(conn), std::move(backend)), LogFailure{r.remoteAddr});
}

}  // namespace

http::Handler wsHandler(std::string VQ_FACE_URL, std::string VQ_FACE_PORT) {
  auto backend = std::make_shared<const Backend>(Backend{std::move(VQ_FACE_URL), std::move(VQ_FACE_PORT)});
  return [backend](http::ResponseWriter& w, http::Request& r) { return Upgrade(w, r, backend); };
}

}  // namespace app
