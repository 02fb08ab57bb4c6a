/*
 * Drives an http::Server over real loopback sockets: a test supplies a handler coroutine, sends
 * raw request bytes and checks the text that comes back. The fixture listens first, then runs
 * Serve on a second thread, so handlers run on the server's side while the test's own thread does
 * the blocking client work. A client call returns at the end of the stream or after a time-out, so
 * the requests either ask for the connection to be closed or lead the server to end it. Listening
 * errors are tested apart, with servers that never serve.
 */
#include "platform/http/Server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/Console.hpp"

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
  // recv gives up after 5 s without data, so a connection the server leaves open ends the loop
  // below with what has arrived instead of hanging the test.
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

// Holds one server and the thread that runs it for the length of a test. A std::thread destroyed
// while still joinable ends the whole process, so the thread has to be joined before the fixture
// goes.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Port() then tells. Listen runs before the
  // thread is made, so a client may connect as soon as Start returns. A failed ASSERT leaves only
  // Start, with no thread made.
  void Start(http::Handler h) {
    server_ = std::make_unique<http::Server>(std::move(h), 2);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // Stop must come before join, as the thread stays in Serve until then. Both members are checked
  // because a test may end before they are set.
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace

// The first request does not ask for a close, so it is the exception that ends its connection; the
// second shows that the server still accepts and answers.
TEST_F(ServerTest, AFailingHandlerEndsOnlyItsConnection) {
  Start([](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    if (r.path == "/boom") throw std::runtime_error("stat /x/index.html/y: not a directory");
    w.Write("fine");
    co_return;
  });
  // The capture redirects the stderr of the whole process, so it also catches what the server's
  // threads write; it has to begin before the failing request.
  testing::internal::CaptureStderr();
  std::string failed = Exchange(server_->Port(), "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string ok = Exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  platform::console::Drain();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, "");  // closed without an answer
  EXPECT_NE(ok.find("\r\n\r\nfine"), std::string::npos) << ok;
  // The client's port differs from run to run, so the line is checked in two pieces, up to the
  // port and after it.
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": stat /x/index.html/y: not a directory\n"), std::string::npos) << log;
}

// The handler echoes method, path and query, so the answer shows how the request was parsed.
// "/a%20b?x=1" becomes path "/a b" and query "x=1"; "GET /a b x=1" is 3+1+4+1+3 = 12 bytes, the
// length expected.
TEST_F(ServerTest, AnswersCarryDateAndLengthAndKeepAliveRules) {
  Start([](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    w.header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " " + r.rawQuery);
    co_return;
  });
  // The fourth request has no Host header but names its host in the target, and only the path and
  // query reach the handler. The last three are refused: a bad percent escape, two Host headers
  // and an HTTP version of 2.0.
  struct {
    std::string request;
    std::string mustHave;
    bool closes;
  } cases[] = {
      {"GET /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "Content-Length: 12\r\nConnection: close\r\n\r\nGET /a b x=1", true},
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
    // rfind from position 0 matches only at the very start, so the refusals are not asked for a
    // Date.
    if (res.rfind("HTTP/1.1 200", 0) == 0) {
      EXPECT_NE(res.find("\r\nDate: "), std::string::npos) << res;
    }
  }
  // HEAD announces the 7 bytes of "HEAD / ", trailing space included, but nothing may follow the
  // blank line.
  std::string head = Exchange(server_->Port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

// Every accepted connection probes a peer that went silent: keep-alive on, the first probe after
// 15 s, then one every 15 s.
TEST_F(ServerTest, AcceptedConnectionsProbeSilentPeers) {
  Start([](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    // Taking the socket over lets the handler query the accepted descriptor itself and send bare
    // text, with no status line or headers around it.
    http::Hijacked h = w.Hijack();
    const int fd = h.socket.native_handle();
    int on = 0, idle = 0, interval = 0;
    // getsockopt both reads and rewrites len; the three options are all ints, so one variable
    // serves. An option that cannot be read stays 0 and shows in the comparison.
    socklen_t len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    const std::string text = std::to_string(on) + " " + std::to_string(idle) + " " + std::to_string(interval);
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    co_return;
  });
  EXPECT_EQ(Exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "1 15 15");
}

TEST(ServerListen, ErrorsNameTheAddressAndReason) {
  http::Server a([](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> { co_return; }, 1);
  ASSERT_FALSE(a.Listen("127.0.0.1:0").has_value());
  // Listen alone binds the port, and a lives to the end of the test, so b cannot have the same
  // address.
  std::string taken = "127.0.0.1:" + std::to_string(a.Port());
  http::Server b([](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> { co_return; }, 1);
  EXPECT_EQ(b.Listen(taken).value_or(""), "listen tcp4 " + taken + ": bind: address already in use");
  EXPECT_EQ(b.Listen("8080").value_or(""), "listen tcp4: address 8080: missing port in address");
  EXPECT_EQ(b.Listen(":nosuchservice").value_or(""), "listen tcp4: lookup tcp4/nosuchservice: unknown port");
}

TEST_F(ServerTest, AHandlerThatThrowsOnALoopThreadIsLoggedAndTheLoopRunsOn) {
  Start([](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    // Work posted from a request that throws outside any connection's coroutine.
    if (r.path == "/post")
      boost::asio::post(co_await boost::asio::this_coro::executor, [] { throw std::runtime_error("posted failure"); });
    w.Write("fine");
    co_return;
  });
  testing::internal::CaptureStderr();
  // Several requests of each kind: after a single one, a plain request could be answered by a loop
  // that never failed.
  for (int i = 0; i < 4; ++i) Exchange(server_->Port(), "GET /post HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string after[4];
  for (auto& res : after) res = Exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  platform::console::Drain();
  std::string log = testing::internal::GetCapturedStderr();
  for (const auto& res : after) EXPECT_NE(res.find("\r\n\r\nfine"), std::string::npos) << res;
  EXPECT_NE(log.find("http: loop thread failed: posted failure; serving on\n"), std::string::npos) << log;
}

// Bodies of in-memory parts and file ranges, small ones sent with the head and large ones with
// sendfile, arrive whole and in order; a range the file no longer holds ends the connection after
// the bytes it had.
TEST_F(ServerTest, BodiesOfBytesAndFileRangesArriveWholeAndInOrder) {
  std::string content(300 * 1024, '\0');
  // A step of 7 repeats every 26 bytes; adding i / 997 shifts the pattern, so that blocks swapped
  // or misplaced by a multiple of 26 can show. Byte 997 is 'm' (6980 % 26 = 12), where the step
  // alone would give 'l'.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char name[] = "/tmp/server-bodyXXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::unlink(name);
  auto file = std::make_shared<http::File>(fd);

  struct Part {
    std::string bytes;  // or, when empty, a range of the file
    std::uint64_t offset = 0, length = 0;
  };
  struct Case {
    std::string name;
    std::vector<Part> parts;
    bool shortFile = false;  // the last range runs past the end of the file
  };
  // The sizes lie on both sides of 16 KiB. In the small case past the end, 10 of 100 bytes exist,
  // so 101 are announced and 11 arrive; in the large one, 200 of 250 KiB exist.
  const std::vector<Case> cases = {
      {"small range", {{"", 10, 1024}}},
      {"range at the inline limit", {{"", 1, 16 * 1024}}},
      {"range just over it", {{"", 2, 16 * 1024 + 1}}},
      {"bytes, ranges and bytes",
       {{"--a\r\n"},
        {"", 0, 100},
        {"--b\r\n"},
        {"", 5000, 40 * 1024},
        {"--c\r\n"},
        {"", 299 * 1024, 1024},
        {"--end--"}}},
      {"many small ranges past the gathering limit", std::vector<Part>(40, Part{"", 4096, 8 * 1024})},
      {"large range", {{"", 0, 300 * 1024}}},
      {"small range past the end", {{"x"}, {"", 300 * 1024 - 10, 100}}, true},
      {"large range past the end", {{"", 100 * 1024, 250 * 1024}}, true},
  };
  // The handler reads this by reference on a server thread, so it may change only between
  // exchanges.
  std::size_t current = 0;
  Start([&](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    for (const auto& p : cases[current].parts) {
      if (!p.bytes.empty()) w.Write(p.bytes);
      else w.WriteFile(file, p.offset, p.length);
    }
    co_return;
  });
  for (current = 0; current < cases.size(); ++current) {
    const Case& c = cases[current];
    SCOPED_TRACE(c.name);
    std::string want;
    std::uint64_t announced = 0;
    for (const auto& p : c.parts) {
      if (!p.bytes.empty()) {
        want += p.bytes;
        announced += p.bytes.size();
      } else {
        // substr stops at the end of the content, so want holds just what the file has, while
        // announced counts the full length asked for.
        want += content.substr(p.offset, p.length);
        announced += p.length;
      }
    }
    std::string res = Exchange(server_->Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto end = res.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << res.substr(0, 200);
    EXPECT_NE(res.find("Content-Length: " + std::to_string(announced) + "\r\n"), std::string::npos);
    std::string body = res.substr(end + 4);
    if (c.shortFile) {
      EXPECT_LT(body.size(), announced);
      EXPECT_EQ(body, want.substr(0, body.size()));
      EXPECT_EQ(body.size(), want.size());  // every byte the file had
    } else {
      EXPECT_EQ(body.size(), want.size());
      // EXPECT_EQ would print both bodies on a mismatch, up to 320 KiB each.
      EXPECT_TRUE(body == want);
    }
  }
}
