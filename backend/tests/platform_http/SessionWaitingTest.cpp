#include "platform/http/SessionWaiting.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace http = platform::http;
using boost::asio::ip::tcp;

namespace {

// A connection of the loop under test: the server's end as a socket of the loop, the peer's end as
// a bare descriptor, and the connection's place on the list.
struct Conn {
  tcp::socket sock;
  int peer = -1;
  http::WaitingConnections::Place place;
  explicit Conn(boost::asio::io_context& ctx) : sock(ctx) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fds[0], ec);
    peer = fds[1];
  }
  ~Conn() {
    if (peer >= 0) ::close(peer);
  }
  // The peer sees the end of the stream once the server's end is closed.
  bool peerSeesEnd() const {
    char c;
    return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
  }
};

struct Fixture {
  boost::asio::io_context ctx;
  http::WaitingConnections list;
  std::deque<Conn> conns;  // never moved: places and sockets stay where they are
  explicit Fixture(int n) {
    for (int i = 0; i < n; ++i) conns.emplace_back(ctx);
  }
  std::set<int> ClosedOnes() const {
    std::set<int> out;
    for (int i = 0; i < static_cast<int>(conns.size()); ++i) {
      if (!conns[i].sock.is_open()) out.insert(i);
    }
    return out;
  }
};

std::set<int> Range(int from, int to) {
  std::set<int> out;
  for (int i = from; i < to; ++i) out.insert(i);
  return out;
}

}  // namespace

// Longest waiting first, an eighth of those waiting at a time (at least one, at most 32); a
// connection whose next request has begun to arrive is passed over; one that left the list (its
// request began) or joined again (waiting anew, so now the newest) is taken in its new order.
TEST(WaitingConnections, ClosesTheLongestWaitingAnEighthAtATime) {
  struct Case {
    const char* name;
    int waiting;
    std::vector<int> withBytes;  // peers that have sent the start of a request
    std::vector<int> left;       // connections that left the list before the close
    std::vector<int> rejoined;   // connections that left and joined again, in this order
    std::set<int> closed;
  };
  const std::vector<Case> cases = {
      {"one waiting", 1, {}, {}, {}, {0}},
      {"fewer than sixteen: one", 15, {}, {}, {}, {0}},
      {"sixteen: two", 16, {}, {}, {}, {0, 1}},
      {"an eighth", 100, {}, {}, {}, Range(0, 12)},
      {"at most 32", 400, {}, {}, {}, Range(0, 32)},
      {"bytes waiting are passed over", 16, {0, 2}, {}, {}, {1, 3}},
      {"every one with bytes waiting", 3, {0, 1, 2}, {}, {}, {}},
      {"one that left is not closed", 17, {}, {0}, {}, {1, 2}},
      {"one that joined again is the newest", 16, {}, {}, {0, 1}, {2, 3}},
      {"none waiting", 0, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.waiting);
    for (auto& conn : f.conns) f.list.Join(conn.place, conn.sock);
    for (int i : c.withBytes) ASSERT_EQ(::send(f.conns[i].peer, "G", 1, 0), 1);
    for (int i : c.left) f.conns[i].place.Leave();
    for (int i : c.rejoined) f.list.Join(f.conns[i].place, f.conns[i].sock);
    const std::size_t before = f.list.size();
    EXPECT_EQ(before, c.waiting - c.left.size());

    EXPECT_EQ(f.list.CloseLongestWaiting(), c.closed.size());
    EXPECT_EQ(f.ClosedOnes(), c.closed);
    EXPECT_EQ(f.list.size(), before - c.closed.size());
    for (int i : c.closed) {
      EXPECT_FALSE(f.conns[i].place.joined()) << i;
      EXPECT_TRUE(f.conns[i].peerSeesEnd()) << i;
    }
  }
}

// Closing ends the connection's wait for its next bytes with an error, so its coroutine ends as for
// a peer that went away; the descriptor is free at once.
TEST(WaitingConnections, AClosedConnectionsWaitEndsWithAnError) {
  Fixture f(2);
  boost::system::error_code got[2] = {boost::asio::error::would_block, boost::asio::error::would_block};
  for (int i = 0; i < 2; ++i) {
    f.list.Join(f.conns[i].place, f.conns[i].sock);
    f.conns[i].sock.async_wait(tcp::socket::wait_read, [&got, i](boost::system::error_code ec) { got[i] = ec; });
  }
  const int fd = f.conns[0].sock.native_handle();
  EXPECT_EQ(f.list.CloseLongestWaiting(), 1u);
  f.ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got[0], boost::asio::error::operation_aborted);
  EXPECT_EQ(got[1], boost::asio::error::would_block);  // still waiting
  // The lowest free descriptor is the one just closed.
  const int again = ::dup(f.conns[1].peer);
  EXPECT_EQ(again, fd);
  ::close(again);
  f.conns[1].sock.close();
  f.ctx.run_for(std::chrono::milliseconds(50));
}

// A scope's place leaves the list when the scope ends, and a list that ends first leaves its
// places unlinked (a loop's context destroying its coroutines after the list is gone).
TEST(WaitingConnections, PlacesLeaveWithTheirScopeAndOutliveTheirList) {
  Fixture f(3);
  {
    http::WaitingScope scope(&f.list, f.conns[0].place, f.conns[0].sock);
    http::WaitingScope none(nullptr, f.conns[1].place, f.conns[1].sock);
    EXPECT_EQ(f.list.size(), 1u);
    EXPECT_TRUE(f.conns[0].place.joined());
    EXPECT_FALSE(f.conns[1].place.joined());
  }
  EXPECT_EQ(f.list.size(), 0u);
  EXPECT_FALSE(f.conns[0].place.joined());

  auto shortLived = std::make_unique<http::WaitingConnections>();
  shortLived->Join(f.conns[2].place, f.conns[2].sock);
  shortLived.reset();
  EXPECT_FALSE(f.conns[2].place.joined());
  f.conns[2].place.Leave();  // nothing left to touch
}
