#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/Server.hpp"

namespace http = platform::http;
namespace asio = boost::asio;

namespace {

int Connect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void Send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Reads until `text` has arrived (or the peer closes, or 5 s pass).
std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// True when the peer has closed the connection: no byte more, no hang.
bool Closed(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) <= 0 && errno != EAGAIN;
}

}  // namespace

// A server stopped and destroyed while its loops still hold connections in every state (waiting
// for the next request, halfway through a head, in a handler that waits): the loops' threads end
// first, the connections are destroyed with their loops afterwards, on the thread that destroys
// the server, and what they hold goes back soundly (ASan and TSan watch this). Each client sees
// its connection closed. Done a few times over, as tests and restarts do.
TEST(ServerEnd, ConnectionsInEveryStateEndWithTheServer) {
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> waiting{0};
    auto server = std::make_unique<http::Server>(
        [&waiting](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
          if (r.path == "/wait") {
            waiting.fetch_add(1);
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          w.Write("fine");
        },
        2);
    ASSERT_FALSE(server->Listen("127.0.0.1:0").has_value());
    std::thread serving([&] { server->Serve(); });
    const unsigned short port = server->Port();

    const int idle = Connect(port);
    const int partial = Connect(port);
    const int inHandler = Connect(port);
    ASSERT_GE(idle, 0);
    ASSERT_GE(partial, 0);
    ASSERT_GE(inHandler, 0);
    Send(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ReadUntil(idle, "fine").find("fine"), std::string::npos) << round;
    Send(partial, "GET / HTTP/1.1\r\nHost: x\r\nAccept: ");
    Send(inHandler, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 500 && waiting.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(waiting.load(), 1) << round;
    // Time for the loops to read the partial head: not needed to pass, only for the test to cover a
    // connection that holds a read buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    server->Stop();
    serving.join();
    server.reset();

    for (int fd : {idle, partial, inHandler}) {
      EXPECT_TRUE(Closed(fd)) << round;
      ::close(fd);
    }
  }
}
