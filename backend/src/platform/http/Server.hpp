#pragma once
// The HTTP/1.x server: an IPv4 listener with address reuse, one coroutine per connection on a few
// loop threads (one io_context each), keep-alive, no time-outs, request heads up to 1 MiB.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.hpp"
#include "platform/http/AcceptLoop.hpp"
#include "platform/http/Handler.hpp"

namespace platform::http {

class Server {
 public:
  // Two loop threads, whatever the number of cores. A loop that holds only a few busy connections
  // sleeps and is woken for nearly every message, so each loop beyond what the load keeps busy
  // adds wake-ups: on a many-core machine one loop per core costs about twice the CPU per gateway
  // message and per static file request (docs/performance.md, "Loops"). The clients are a
  // desktop's browser pages; the second loop keeps one slow handler from holding up every page.
  // 0 takes this default.
  static constexpr unsigned kDefaultLoops = 2;

  explicit Server(Handler handler, unsigned threads = 0);
  ~Server();

  // Opens the IPv4 listening socket on "host:port" (an empty host is every address). The error
  // names the address and the system's reason: "listen tcp4 :8080: bind: address already in use".
  platform::Error Listen(const std::string& address);

  // The port actually bound (useful with port 0).
  unsigned short Port() const;

  // Accepts and serves until accepting fails for good; transient accept failures are retried with
  // a logged back-off. Returns the error that ended serving.
  platform::Error Serve();

  // Ends serving from any thread: the listener closes and Serve returns.
  void Stop();

 private:
  Handler handler_;
  unsigned threads_;
  boost::asio::io_context accept_ctx_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace platform::http
