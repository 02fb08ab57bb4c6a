#include "platform/http/Server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <thread>

namespace http = platform::http;

namespace {

// Sends raw bytes and reads until the server closes the connection.
std::string Exchange(unsigned short port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(http::Handler h) {
    server_ = std::make_unique<http::Server>(std::move(h), 2);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace

TEST_F(ServerTest, AFailingHandlerEndsOnlyItsConnection) {
  Start([](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    if (r.path == "/boom") throw std::runtime_error("stat /x/index.html/y: not a directory");
    w.Write("fine");
    co_return;
  });
  testing::internal::CaptureStderr();
  std::string failed = Exchange(server_->Port(), "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string ok = Exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, "");  // closed without an answer
  EXPECT_NE(ok.find("\r\n\r\nfine"), std::string::npos) << ok;
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": stat /x/index.html/y: not a directory\n"), std::string::npos) << log;
}

TEST_F(ServerTest, AnswersCarryDateAndLengthAndKeepAliveRules) {
  Start([](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    w.header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " " + r.rawQuery);
    co_return;
  });
  struct {
    std::string request;
    std::string mustHave;
    bool closes;
  } cases[] = {
      {"GET /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Content-Length: 12\r\nConnection: close\r\n\r\nGET /a b x=1", true},
      {"GET / HTTP/1.0\r\n\r\n", "\r\n\r\nGET / ", true},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Content-Length: 7\r\n", true},
      {"GET http://example.test/p?q HTTP/1.1\r\nConnection: close\r\n\r\n", "GET /p q", true},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
  };
  for (const auto& c : cases) {
    std::string res = Exchange(server_->Port(), c.request);
    EXPECT_NE(res.find(c.mustHave), std::string::npos) << c.request << "\n---\n" << res;
    if (res.rfind("HTTP/1.1 200", 0) == 0) {
      EXPECT_NE(res.find("\r\nDate: "), std::string::npos) << res;
    }
  }
  std::string head = Exchange(server_->Port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST(ServerListen, ErrorsNameTheAddressAndReason) {
  http::Server a([](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> { co_return; }, 1);
  ASSERT_FALSE(a.Listen("127.0.0.1:0").has_value());
  std::string taken = "127.0.0.1:" + std::to_string(a.Port());
  http::Server b([](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> { co_return; }, 1);
  EXPECT_EQ(b.Listen(taken).value_or(""), "listen tcp4 " + taken + ": bind: address already in use");
  EXPECT_EQ(b.Listen("8080").value_or(""), "listen tcp4: address 8080: missing port in address");
  EXPECT_EQ(b.Listen(":nosuchservice").value_or(""), "listen tcp4: lookup tcp4/nosuchservice: unknown port");
}

TEST_F(ServerTest, AHandlerThatThrowsOnALoopThreadIsLoggedAndTheLoopRunsOn) {
  Start([](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    // Work posted from a request that throws outside any connection's coroutine.
    if (r.path == "/post") boost::asio::post(co_await boost::asio::this_coro::executor, [] { throw std::runtime_error("posted failure"); });
    w.Write("fine");
    co_return;
  });
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) Exchange(server_->Port(), "GET /post HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string after[4];
  for (auto& res : after) res = Exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string log = testing::internal::GetCapturedStderr();
  for (const auto& res : after) EXPECT_NE(res.find("\r\n\r\nfine"), std::string::npos) << res;
  EXPECT_NE(log.find("http: loop thread failed: posted failure; serving on\n"), std::string::npos) << log;
}
