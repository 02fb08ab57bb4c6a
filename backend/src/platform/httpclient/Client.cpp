#include "platform/httpclient/Client.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cstdlib>
#include <stdexcept>

#include "platform/CachedService.hpp"
#include "platform/httpclient/LoopService.hpp"

namespace platform::httpclient {
namespace asio = boost::asio;

namespace {

asio::io_context& Loop(asio::io_context* io) {
  // A bug of the caller: the client runs only on an Asio loop.
  if (!io) throw std::invalid_argument("http client: the handler's executor is not an io_context's");
  return *io;
}

// The shared client is made on the first relay, on a loop thread: start libcurl on the main thread
// before main() instead (see InitCurlOnce).
[[maybe_unused]] const bool curlStarted = (InitCurlOnce(), true);

}  // namespace

Client::Client(Options options) : state_(std::make_shared<ClientState>()) {
  InitCurlOnce();
  state_->settings.opts = std::move(options);
  state_->settings.proxy = ProxyConfig::FromProcessEnvironment();
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) state_->settings.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) state_->settings.caDir = d;
}

Client::~Client() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  for (LoopService* service : state_->services) {
    asio::post(service->get_io_context(), [service, client = state_]() noexcept { service->Close(client.get()); });
  }
}

Client& Client::Shared() {
  static Client* shared = new Client();
  return *shared;
}

void Client::start(asio::io_context* loop, Request&& request, Completion&& handler) {
  asio::io_context& io = Loop(loop);
  asio::any_completion_executor work =
      asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto t = std::make_unique<Transfer>(std::move(request), std::move(handler), std::move(work));
  auto& service = CachedService<LoopService>(io);
  if (io.get_executor().running_in_this_thread()) {
    service.Start(state_, std::move(t));
    return;
  }
  asio::post(io, [&service, client = state_, t = std::move(t)]() mutable noexcept { service.Start(client, std::move(t)); });
}

}  // namespace platform::httpclient
