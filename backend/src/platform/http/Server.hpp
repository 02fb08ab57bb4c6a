#pragma once
// The HTTP/1.x server: an IPv4 listener with address reuse, one coroutine per connection on loop
// threads that follow the load (one io_context each, see Loop.hpp), keep-alive, no time-outs,
// request heads up to 1 MiB.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "platform/Error.hpp"
#include "platform/http/AcceptLoop.hpp"
#include "platform/http/Handler.hpp"

namespace platform::http {

class Server {
 public:
  // `loops`: the most loop threads to run; 0 is one per core the process may use (CoresAllowed).
  // Only as many of them work as the load needs; the others sleep.
  explicit Server(Handler handler, unsigned loops = 0);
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
  unsigned loopCount_;
  boost::asio::io_context accept_ctx_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<Loops> loops_;
};

}  // namespace platform::http
