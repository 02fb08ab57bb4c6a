#include "platform/http/Server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <exception>
#include <thread>

#include "platform/console/Console.hpp"
#include "platform/http/AcceptLoop.hpp"
#include "platform/http/Session.hpp"
#include "platform/text/Errno.hpp"
#include "platform/text/Exception.hpp"

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Runs the accept loop's context until it is stopped, as Loop::Run does a loop's: the catch is the
// last resort for a handler that does not log its own failure.
void RunLoop(asio::io_context& ctx, const char* what) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      platform::console::LogQueued(std::string("http: ") + what + " failed: " + text::ExceptionText(std::current_exception()) +
                             "; serving on");
    }
  }
}

}  // namespace

Server::Server(Handler handler, unsigned loops) : handler_(std::move(handler)), loopCount_(loops) {
  if (loopCount_ == 0) loopCount_ = CoresAllowed();
  // A peer that closes its socket must never end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() = default;

platform::Error Server::Listen(const std::string& address) {
  const std::string prefix = "listen tcp4 " + address + ": ";
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return "listen tcp4: address " + address + ": missing port in address";
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) return "listen tcp4: address " + address + ": too many colons in address";

  unsigned port = 0;
  if (!portText.empty()) {
    auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (perr != std::errc() || p != portText.data() + portText.size()) {
      servent* se = ::getservbyname(portText.c_str(), "tcp");
      if (!se) return "listen tcp4: lookup tcp4/" + portText + ": unknown port";
      port = ntohs(static_cast<uint16_t>(se->s_port));
    } else if (port > 65535) {
      return "listen tcp4: address " + portText + ": invalid port";
    }
  }
  asio::ip::address_v4 ip = asio::ip::address_v4::any();
  if (!host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
      return "listen tcp4: lookup " + host + ": no such host";
    }
    ip = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr));
    ::freeaddrinfo(res);
  }

  auto acceptor = std::make_unique<tcp::acceptor>(accept_ctx_);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (ec) return prefix + "socket: " + text::ErrnoTextKeepAcronym(ec.value());
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(tcp::endpoint(ip, static_cast<unsigned short>(port)), ec);
  if (ec) return prefix + "bind: " + text::ErrnoTextKeepAcronym(ec.value());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return prefix + "listen: " + text::ErrnoTextKeepAcronym(ec.value());
  acceptor_ = std::move(acceptor);
  return std::nullopt;
}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

void Server::Stop() {
  asio::post(accept_ctx_, [this]() noexcept {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
}

platform::Error Server::Serve() {
  if (!acceptor_) return "http: server is not listening";
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // A loop's sockets are registered, read, written and closed by its own thread alone (the accept
  // loop and a loop that hands a connection on pass bare descriptors; other threads only post to a
  // loop), so the reactor keeps no lock per socket. Posting and registering stay locked. A loop
  // without work sleeps in epoll_wait: starting one per core costs nothing until the load needs it.
  rlimit files{};
  const std::size_t fileLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                    ? static_cast<std::size_t>(files.rlim_cur)
                                    : SIZE_MAX;
  loops_ = std::make_unique<Loops>(LoopsForDescriptors(loopCount_, fileLimit));
  for (auto& loop : *loops_) guards.push_back(asio::make_work_guard(loop->ctx));
  for (auto& loop : *loops_) threads.emplace_back([l = loop.get()] { l->Run(); });

  platform::Error result;
  // An exception in the accept loop is logged and accepting starts again; only a failure that
  // accept itself reports as lasting ends serving.
  auto accepting = [this, &result]() -> asio::awaitable<void> {
    for (;;) {
      std::exception_ptr failure;
      try {
        result = co_await AcceptLoop(*acceptor_, *loops_, handler_);
        co_return;
      } catch (...) {
        failure = std::current_exception();
      }
      co_await platform::console::LogAsync("http: accept loop failed: " + text::ExceptionText(failure) + "; accepting again");
    }
  };
  asio::co_spawn(accept_ctx_, accepting(), [](std::exception_ptr e) {
    if (e) platform::console::LogQueued("http: accept loop failed: " + text::ExceptionText(e));
  });
  RunLoop(accept_ctx_, "accept loop");

  for (auto& g : guards) g.reset();
  for (auto& loop : *loops_) loop->ctx.stop();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace platform::http
