#pragma once
// The process's HTTP client, driven by the caller's own Asio loop. A request starts and completes
// on the loop (io_context) of the awaiting handler's executor: each loop has, per client, its own
// HTTP/1.1 connections for plain http without a proxy (PlainHttp) and one libcurl multi handle for
// the rest (https, HTTP/2, proxies), as a service of that io_context, with one pool of idle
// connections for both. No thread of its own, no hop between threads.
//
// Behaviour: no overall time-out; connection set-up limited (TCP, then TLS); TCP keep-alive;
// certificates verified against the system store (SSL_CERT_FILE / SSL_CERT_DIR honoured); HTTP/2
// over https where offered; idle connections reused, closed after the idle time-out, a few kept per
// host and a bounded number in all; proxies from the environment, never for loopback; redirects
// followed (at most 10 requests in a row), POST turned to GET after 301/302/303, method and body
// kept after 307/308, Referer set except from https to http; gzip asked for and decoded.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/Error.hpp"

namespace platform::httpclient {

struct Request {
  std::string method;       // "GET" or "POST"
  std::string url;          // read as a URL; control characters make it a parse error
  std::string body;         // sent with POST (its length as Content-Length, 0 when empty)
  std::string contentType;  // Content-Type header when not empty
};

struct Response {
  int status = 0;         // status code of the final answer
  std::string body;       // decoded body; what arrived when reading it broke off
  platform::Error error;  // set when no answer arrived: `Op "URL": cause`
};

struct Options {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(90)};
  std::size_t maxIdle = 100;
  std::size_t maxIdlePerHost = 2;
  // How long a connection beyond those limits may stay unused before it is closed.
  std::chrono::milliseconds surplusGrace{250};
  int maxRequests = 10;  // the first request and the redirects that follow it
  // A reply body (decoded, of any request in a row of redirects, through a proxy or not) larger than
  // this ends the call with an error and its bytes are freed.
  std::size_t maxBody = std::size_t{256} << 20;
  std::string userAgent = "webserver-httpclient/1.0";
  // Plain http without a proxy goes over the loop's own HTTP/1.1 connections; false sends every
  // request through libcurl (to compare the two).
  bool ownHttp1 = true;
};

using Completion = boost::asio::any_completion_handler<void(Response)>;

struct ClientState;

// The io_context behind a handler's executor, or null when it has none.
template <typename Executor>
boost::asio::io_context* LoopOf(const Executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if constexpr (std::is_same_v<Executor, IoExecutor>) {
    return &ex.context();
  } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    const IoExecutor* io = ex.template target<IoExecutor>();
    return io ? &io->context() : nullptr;
  } else {
    return nullptr;
  }
}

class Client {
 public:
  // Reads the proxy and certificate variables of the environment once, here.
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The client shared by the whole process, made on first use and never destroyed.
  static Client& Shared();

  // Runs the request on the io_context of the handler's executor (started there at once when
  // called on that loop's thread). Requests still under way when the client is destroyed complete
  // with the cause "http client closed".
  template <typename Token>
  auto Do(Request request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Response)>(
        [this](auto handler, Request&& req) {
          boost::asio::io_context* loop = LoopOf(boost::asio::get_associated_executor(handler));
          start(loop, std::move(req), Completion(std::move(handler)));
        },
        token, std::move(request));
  }

 private:
  void start(boost::asio::io_context* loop, Request&& request, Completion&& handler);

  std::shared_ptr<ClientState> state_;
};

}  // namespace platform::httpclient
