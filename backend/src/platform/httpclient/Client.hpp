#pragma once
// The process's HTTP client: libcurl's multi interface driven by an Asio loop on a thread of its
// own. Any coroutine on any io_context may await a request; the completion is delivered on the
// awaiting handler's own executor.
//
// Behaviour: no overall time-out; connection set-up limited (TCP, then TLS); TCP keep-alive;
// certificates verified against the system store (SSL_CERT_FILE / SSL_CERT_DIR honoured); HTTP/2
// over https where offered; idle connections reused, closed after the idle time-out, a few kept per
// host and a bounded number in all; proxies from the environment, never for loopback; redirects
// followed (at most 10 requests in a row), POST turned to GET after 301/302/303, method and body
// kept after 307/308, Referer set except from https to http; gzip asked for and decoded.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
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
  int status = 0;           // status code of the final answer
  std::string body;         // decoded body; what arrived when reading it broke off
  platform::Error error;    // set when no answer arrived: `Op "URL": cause`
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
  std::string userAgent = "webserver-httpclient/1.0";
};

// Figures for tests and benchmarks, read on the client's own thread.
struct PoolStats {
  std::size_t open = 0;        // sockets open
  std::size_t idle = 0;        // open, not used by a transfer, not yet closed by the pool
  std::size_t inFlight = 0;    // requests not yet completed
};

using Completion = boost::asio::any_completion_handler<void(Response)>;
using StatsCompletion = boost::asio::any_completion_handler<void(PoolStats)>;

class Client {
 public:
  // Reads the proxy and certificate variables of the environment once, here.
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The client shared by the whole process, made on first use and never destroyed.
  static Client& Shared();

  template <typename Token>
  auto Do(Request request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Response)>(
        [this](auto handler, Request req) { start(std::move(req), Completion(std::move(handler))); }, token,
        std::move(request));
  }

  template <typename Token>
  auto Stats(Token&& token) {
    return boost::asio::async_initiate<Token, void(PoolStats)>(
        [this](auto handler) { stats(StatsCompletion(std::move(handler))); }, token);
  }

 private:
  void start(Request request, Completion handler);
  void stats(StatsCompletion handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::httpclient
