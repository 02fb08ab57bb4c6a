#include "platform/http/Loop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/Server.hpp"

namespace http = platform::http;
using Rules = http::LoadRules;

namespace {

TEST(LoadRules, ANewConnectionGoesToTheBusiestLoopWithRoom) {
  struct {
    std::vector<unsigned> busy;
    std::size_t to;
  } cases[] = {
      {{0, 0, 0, 0}, 0},          // all asleep: the first, so that light load stays on one loop
      {{0, 400, 0, 0}, 1},        // the one at work
      {{700, 400, 0, 0}, 0},      // the busiest that still has room
      {{960, 400, 0, 0}, 1},      // near full: passed over
      {{960, 980, 0, 0}, 2},      // the first asleep when the working ones are full
      {{960, 980, 955, 990}, 2},  // all near full: the least busy
      {{500}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Rules::ForNew(c.busy), c.to) << ::testing::PrintToString(c.busy);
}

TEST(LoadRules, ALoopNearFullHandsOnAndAQuietOneHandsBack) {
  struct {
    std::vector<unsigned> busy;
    std::size_t self;
    unsigned fullLooks, quietLooks;
    std::optional<std::size_t> to;
    unsigned share;  // per mille of its connections
  } cases[] = {
      // Near full for two looks: half to the first sleeping loop ...
      {{1000, 0, 0, 0}, 0, 2, 0, 1, 500},
      // ... not after one look only,
      {{1000, 0, 0, 0}, 0, 1, 0, std::nullopt, 0},
      // ... to the busiest loop with room rather than a sleeping one, half of the difference,
      {{1000, 400, 0, 0}, 0, 2, 0, 1, 300},
      {{900, 700, 500, 0}, 0, 2, 0, 2, 222},
      // ... when every other loop works above that, to the least busy one well below it,
      {{1000, 900, 700, 750}, 0, 2, 0, 2, 150},
      // ... and nowhere when none is.
      {{950, 900, 800, 760}, 0, 2, 0, std::nullopt, 0},
      {{1000}, 0, 2, 0, std::nullopt, 0},
      // Quiet for ten looks: everything to a busier loop that can carry it ...
      {{400, 100, 0, 0}, 1, 0, 10, 0, 1000},
      {{0, 100, 400, 300}, 1, 0, 10, 2, 1000},
      // ... or to an as quiet, lower one; never to a quieter or a higher as quiet one,
      {{0, 0, 0, 0}, 2, 0, 10, 0, 1000},
      {{0, 0, 0, 0}, 0, 0, 10, std::nullopt, 0},
      {{0, 6, 0, 0}, 1, 0, 10, 0, 1000},   // nearly idle: back to the first, asleep
      {{6, 0, 0, 0}, 1, 0, 10, 0, 1000},
      {{12, 5, 0, 0}, 1, 0, 10, 0, 1000},
      {{0, 40, 0, 0}, 1, 0, 10, 0, 1000},  // a few points apart: about as quiet
      {{0, 60, 0, 0}, 0, 0, 10, 1, 1000},  // more apart: to the busier one
      {{50, 100, 0, 0}, 1, 0, 10, std::nullopt, 0},
      // ... nor to one that would then lack room,
      {{500, 200, 0, 0}, 1, 0, 10, std::nullopt, 0},
      // ... and not before ten looks.
      {{400, 100, 0, 0}, 1, 0, 9, std::nullopt, 0},
      // Between quiet and full, a loop stays as it is.
      {{600, 500, 0, 0}, 0, 0, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto hand = Rules::Decide(c.busy, c.self, c.fullLooks, c.quietLooks);
    SCOPED_TRACE(::testing::PrintToString(c.busy) + " self " + std::to_string(c.self));
    ASSERT_EQ(hand.has_value(), c.to.has_value());
    if (!hand) continue;
    EXPECT_EQ(hand->to, *c.to);
    EXPECT_EQ(hand->share, c.share);
  }
}

TEST(CoresAllowed, QuotasRoundUpAndNoQuotaIsNone) {
  struct {
    std::string cpuMax;
    std::optional<unsigned> cores;
  } v2[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2}, {"400000 100000", 4}, {"50000 100000\n", 1},
      {"", std::nullopt},             {"100000", std::nullopt}, {"x 100000", std::nullopt}, {"100000 0", std::nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(http::QuotaCores(c.cpuMax), c.cores) << c.cpuMax;
  struct {
    long long quota, period;
    std::optional<unsigned> cores;
  } v1[] = {{-1, 100000, std::nullopt}, {200000, 100000, 2}, {250000, 100000, 3}, {1000, 100000, 1}, {100, 0, std::nullopt}};
  for (const auto& c : v1) EXPECT_EQ(http::QuotaCores(c.quota, c.period), c.cores) << c.quota << "/" << c.period;
  EXPECT_GE(http::CoresAllowed(), 1u);
}

TEST(CoresAllowed, ALowOpenFileLimitLeavesRoomForConnections) {
  struct {
    std::size_t loops, limit, want;
  } cases[] = {{15, 40, 1}, {15, 1024, 15}, {15, 240, 10}, {2, 1 << 20, 2}, {0, 1 << 20, 1}, {15, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(http::LoopsForDescriptors(c.loops, c.limit), c.want) << c.loops << " " << c.limit;
}

// A blocking HTTP/1.1 client on one kept-alive connection.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  struct Answer {
    std::string body;
    int loop = -1;  // the X-Loop header: which loop answered
  };
  // GET `path`; no value when the connection failed or the answer was cut short.
  std::optional<Answer> Get(const std::string& path) {
    if (!connected_) return std::nullopt;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return std::nullopt;
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    const std::string head = in_.substr(0, end);
    std::size_t length = 0;
    Answer a;
    if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 18));
    if (auto at = head.find("\r\nX-Loop: "); at != std::string::npos) a.loop = std::stoi(head.substr(at + 10));
    if (head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return std::nullopt;
    while (in_.size() < end + 4 + length) {
      if (!Fill()) return std::nullopt;
    }
    a.body = in_.substr(end + 4, length);
    in_.erase(0, end + 4 + length);
    return a;
  }

 private:
  bool Fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string in_;
};

// Answers with the path, and names the loop that answered.
http::Handler EchoLoop() {
  return [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    w.header().Set("X-Loop", std::to_string(http::Loop::Current() ? http::Loop::Current()->index : 999));
    w.Write(r.path);
    co_return;
  };
}

// Loops run on threads of their own, and a listener whose connections the test hands to a loop.
class LoopMoves : public ::testing::Test {
 protected:
  void StartLoops(std::size_t n) {
    loops_ = std::make_unique<http::Loops>(n);
    for (auto& l : *loops_) guards_.push_back(boost::asio::make_work_guard(l->ctx));
    for (auto& l : *loops_) threads_.emplace_back([p = l.get()] { p->Run(); });
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 128), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Connects a client and hands the server's end to loop `to`.
  std::unique_ptr<Client> Connect(std::size_t to) {
    auto c = std::make_unique<Client>(port_);
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    http::HandOver((*loops_)[to], fd, handler_);
    return c;
  }
  void TearDown() override {
    guards_.clear();
    if (loops_) {
      for (auto& l : *loops_) l->ctx.stop();
    }
    for (auto& t : threads_) t.join();
    loops_.reset();
    if (listener_ >= 0) ::close(listener_);
  }
  http::Handler handler_ = EchoLoop();
  std::unique_ptr<http::Loops> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  int listener_ = -1;
  unsigned short port_ = 0;
};

// Kept-alive connections are handed from loop to loop while they send request after request: each
// moves only between requests, and every answer comes, whole and right, from whichever loop holds
// the connection then.
TEST_F(LoopMoves, ConnectionsMovedBetweenLoopsUnderLoadLoseNothing) {
  constexpr std::size_t kLoops = 4, kConns = 16;
  constexpr int kRequests = 300;
  StartLoops(kLoops);
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kConns; ++i) clients.push_back(Connect(i % kLoops));

  std::atomic<bool> done{false};
  std::thread mover([&] {
    // Every loop keeps handing a few of its connections to the next one.
    while (!done.load()) {
      for (std::size_t i = 0; i < kLoops; ++i) {
        boost::asio::post((*loops_)[i].ctx, [this, i, n = kLoops] { (*loops_)[i].HandOn((*loops_)[(i + 1) % n], 3); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::string> failures(kConns);
  std::vector<std::set<int>> seen(kConns);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < kConns; ++i) {
    senders.emplace_back([&, i] {
      for (int r = 0; r < kRequests && failures[i].empty(); ++r) {
        const std::string path = "/c" + std::to_string(i) + "/r" + std::to_string(r);
        auto a = clients[i]->Get(path);
        if (!a) {
          failures[i] = path + ": no answer";
        } else if (a->body != path) {
          failures[i] = path + ": answered " + a->body;
        } else {
          seen[i].insert(a->loop);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  done = true;
  mover.join();
  std::size_t moved = 0;
  for (std::size_t i = 0; i < kConns; ++i) {
    EXPECT_EQ(failures[i], "") << "connection " << i;
    moved += seen[i].size() > 1;
  }
  EXPECT_GT(moved, kConns / 2) << "connections served by more than one loop";
}

// Under light load every connection shares the first loop; one that a loop holds when that loop
// goes quiet is handed back to it, between its requests, and the idle loop sleeps.
TEST_F(LoopMoves, LightLoadStaysOnOneLoopAndAQuietLoopHandsItsConnectionsBack) {
  StartLoops(3);
  {
    std::vector<int> loopsSeen;
    for (int i = 0; i < 4; ++i) {
      auto c = Connect(http::LoadRules::ForNew(std::vector<unsigned>{(*loops_)[0].busy, (*loops_)[1].busy,
                                                                     (*loops_)[2].busy}));
      for (int r = 0; r < 3; ++r) {
        auto a = c->Get("/light");
        ASSERT_TRUE(a && a->body == "/light");
        loopsSeen.push_back(a->loop);
      }
    }
    EXPECT_EQ(std::set<int>(loopsSeen.begin(), loopsSeen.end()), std::set<int>{0});
  }

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Connect(2));
  for (auto& c : idle) {
    auto a = c->Get("/first");
    ASSERT_TRUE(a && a->body == "/first");
    EXPECT_EQ(a->loop, 2);
  }
  // The loop that served them finds itself idle at its next looks and hands them to the first.
  for (auto& c : idle) {
    int loop = -1;
    for (int tries = 0; tries < 100 && loop != 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto a = c->Get("/again");
      ASSERT_TRUE(a && a->body == "/again");
      loop = a->loop;
    }
    EXPECT_EQ(loop, 0);
  }
}

// The whole server: clients that keep its first loop full spread over more loops, and once they go
// quiet their connections gather on one loop again, whole answers all along.
TEST(ServerLoops, FollowTheLoadAndGatherAgainWhenItGoes) {
  http::Server server(EchoLoop(), 4);
  ASSERT_FALSE(server.Listen("127.0.0.1:0").has_value());
  std::thread serving([&] { server.Serve(); });
  constexpr std::size_t kConns = 24;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kConns; ++i) clients.push_back(std::make_unique<Client>(server.Port()));

  std::atomic<bool> spread{false};
  std::atomic<int> loopMask{0};
  std::vector<std::string> failures(kConns);
  std::vector<std::thread> senders;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::size_t i = 0; i < kConns; ++i) {
    senders.emplace_back([&, i] {
      for (int r = 0; !spread && failures[i].empty() && std::chrono::steady_clock::now() < until; ++r) {
        const std::string path = "/c" + std::to_string(i) + "/r" + std::to_string(r);
        auto a = clients[i]->Get(path);
        if (!a || a->body != path || a->loop < 0 || a->loop > 3) {
          failures[i] = path + ": " + (a ? a->body + " from loop " + std::to_string(a->loop) : "no answer");
          break;
        }
        const int mask = loopMask.fetch_or(1 << a->loop) | (1 << a->loop);
        if (mask != 1 && mask != 0 && r > 100) spread = true;
      }
    });
  }
  for (auto& t : senders) t.join();
  for (std::size_t i = 0; i < kConns; ++i) EXPECT_EQ(failures[i], "") << "connection " << i;
  // A loop counts as full by the CPU time its thread gets: on a machine whose cores are all taken
  // (by the clients above, or by other work), the first loop never gets a whole core, and spreading
  // would not help. The rules themselves are tested above without a clock.
  if (!spread) {
    server.Stop();
    serving.join();
    GTEST_SKIP() << "the first loop never had a whole core to itself here (loops that answered: mask "
                 << loopMask << ")";
  }

  // Light load now (a request on each connection in turn, then a pause): the loops that hold them
  // go quiet and hand them on until one loop answers them all.
  std::set<int> last;
  for (int round = 0; round < 100 && last.size() != 1; ++round) {
    last.clear();
    for (std::size_t i = 0; i < kConns; ++i) {
      auto a = clients[i]->Get("/quiet");
      ASSERT_TRUE(a && a->body == "/quiet") << "connection " << i;
      last.insert(a->loop);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(last.size(), 1u) << "loops still answering: " << ::testing::PrintToString(last);
  server.Stop();
  serving.join();
}

}  // namespace
