#include "platform/httpclient/ConnPool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

namespace platform::httpclient {
namespace {

using std::chrono::milliseconds;

TEST(DecideIdle, ClosesWhatTheLimitsDoNotAllow) {
  const Clock::time_point now = Clock::now();
  auto ago = [&](int ms) { return now - milliseconds(ms); };
  PoolLimits limits{milliseconds(90000), 3, 2, milliseconds(250)};
  struct Case {
    const char* name;
    std::vector<IdleConn> idle;
    std::vector<int> close;
    Clock::time_point next;
  };
  const Case cases[] = {
      {"nothing idle", {}, {}, Clock::time_point::max()},
      {"within the limits", {{1, "a:80", ago(10)}, {2, "a:80", ago(20)}}, {}, ago(20) + milliseconds(90000)},
      {"idle too long", {{1, "a:80", ago(90000)}, {2, "a:80", ago(5)}}, {1}, ago(5) + milliseconds(90000)},
      // Per peer: the two idle longest are kept; the third once past the grace.
      {"third to one peer, past the grace",
       {{1, "a:80", ago(1000)}, {2, "a:80", ago(900)}, {3, "a:80", ago(300)}},
       {3},
       ago(1000) + milliseconds(90000)},
      {"third to one peer, within the grace",
       {{1, "a:80", ago(1000)}, {2, "a:80", ago(900)}, {3, "a:80", ago(100)}},
       {},
       ago(100) + milliseconds(250)},
      // In all: three kept over two peers.
      {"fourth in all",
       {{1, "a:80", ago(1000)}, {2, "a:80", ago(900)}, {3, "b:80", ago(800)}, {4, "b:80", ago(700)}},
       {4},
       ago(1000) + milliseconds(90000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolVerdict v = DecideIdle(c.idle, now, limits);
    std::vector<int> closed = v.close;
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, c.close);
    EXPECT_EQ(v.next, c.next);
  }
}

// One end of a socket pair stands for a connection of the pool; the other sees whether the pool
// shut it down.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int ours() const { return fds[0]; }
  bool shutDown() const {
    char c;
    return ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }
  std::array<int, 2> fds{-1, -1};
};

TEST(ConnPool, AppliesTheLimitsToConnectionsNoTransferUses) {
  boost::asio::io_context io;
  const auto owned = ConnPool::Make(io, PoolLimits{milliseconds(60), 10, 1, milliseconds(0)});
  ConnPool& pool = *owned;
  Pair a1, a2, b1, busy;
  pool.Opened(a1.ours(), "a:80", 1);
  pool.Opened(a2.ours(), "a:80", 2);
  pool.Opened(b1.ours(), "b:80", 3);
  pool.Opened(busy.ours(), "a:80", 4);
  pool.InUse(busy.ours(), true);
  EXPECT_FALSE(pool.Unused(-1)) << "not a connection of the pool";
  ASSERT_TRUE(pool.Unused(a1.ours()));
  std::this_thread::sleep_for(milliseconds(2));
  ASSERT_TRUE(pool.Unused(a2.ours()));
  ASSERT_TRUE(pool.Unused(b1.ours()));
  EXPECT_FALSE(a1.shutDown() || a2.shutDown() || b1.shutDown()) << "closed only when the limits are applied";
  pool.EnforceIfChanged();
  // One idle connection per peer: the one idle longest to a:80 stays, the other goes at once.
  EXPECT_FALSE(a1.shutDown());
  EXPECT_TRUE(a2.shutDown());
  EXPECT_FALSE(b1.shutDown());
  EXPECT_NE(::fcntl(a2.ours(), F_GETFD), -1) << "shut down, left for libcurl to close";
  // Past the idle time-out, the pool's timer closes the rest; a connection in use stays.
  io.run_for(milliseconds(300));
  EXPECT_TRUE(a1.shutDown());
  EXPECT_TRUE(b1.shutDown());
  EXPECT_FALSE(busy.shutDown());
  pool.Closed(a2.ours());
}

// Between two looks at every connection, answers that hand connections back only make sure the
// timer comes back in time: a connection over a limit still goes once its grace has passed, and
// the limits are applied to the state as it is then.
TEST(ConnPool, ConnectionsHandedBackBetweenTwoLooksStillGoOnTime) {
  boost::asio::io_context io;
  const auto owned = ConnPool::Make(io, PoolLimits{std::chrono::seconds(30), 10, 1, milliseconds(40)});
  ConnPool& pool = *owned;
  Pair a1, a2, a3, b1;
  for (Pair* p : {&a1, &a2, &a3}) pool.Opened(p->ours(), "a:80", 1);
  pool.Opened(b1.ours(), "b:80", 2);
  ASSERT_TRUE(pool.Unused(a1.ours()));
  pool.EnforceIfChanged();  // within the limits: nothing to do for 30 s
  std::this_thread::sleep_for(milliseconds(2));
  ASSERT_TRUE(pool.Unused(a2.ours()));
  pool.EnforceIfChanged();  // over the limit for a:80, the grace not yet passed
  ASSERT_TRUE(pool.Unused(b1.ours()));
  pool.EnforceIfChanged();
  // a3 is handed back and taken again before anything is decided: it is not idle.
  ASSERT_TRUE(pool.Unused(a3.ours()));
  pool.InUse(a3.ours(), true);
  pool.EnforceIfChanged();
  EXPECT_FALSE(a1.shutDown() || a2.shutDown() || b1.shutDown() || a3.shutDown()) << "the grace has not passed";
  io.run_for(milliseconds(200));
  EXPECT_FALSE(a1.shutDown()) << "idle longest: kept";
  EXPECT_TRUE(a2.shutDown()) << "the second idle connection to a:80, past its grace";
  EXPECT_FALSE(b1.shutDown());
  EXPECT_FALSE(a3.shutDown()) << "in use";
}

// The limits hold for the client, not for each loop: the pools of its loops (each on a thread of
// its own) share the counts of idle connections. A pool whose connection pushes a shared count past
// its limit closes its own, those that became idle last first, once past the grace; the counts
// never go below the limits, even when both pools decide at once.
TEST(ConnPool, LimitsHoldForAllTheLoopsOfAClient) {
  struct Case {
    const char* name;
    std::size_t perHost, inAll;
    int eachLoop;  // idle connections to a:80 on each of the two loops
    std::size_t kept;
  };
  const Case cases[] = {
      {"per host", 2, 100, 3, 2},
      {"per host, each loop within its own limit", 2, 100, 2, 2},
      {"in all", 10, 3, 3, 3},
      {"within the limits", 4, 100, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleCounts counts;
    const PoolLimits limits{std::chrono::seconds(30), c.inAll, c.perHost, milliseconds(30)};
    boost::asio::io_context io1, io2;
    const auto owned1 = ConnPool::Make(io1, limits, &counts), owned2 = ConnPool::Make(io2, limits, &counts);
    ConnPool &pool1 = *owned1, &pool2 = *owned2;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (ConnPool* pool : {&pool1, &pool2}) {
      for (int i = 0; i < c.eachLoop; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        pool->Opened(pairs.back()->ours(), "a:80", 1);
      }
    }
    // Every connection handed back, on both loops at once, as after a burst of relays.
    std::thread second([&] {
      for (int i = c.eachLoop; i < 2 * c.eachLoop; ++i) pool2.Unused(pairs[i]->ours());
      pool2.EnforceIfChanged();
      io2.run_for(milliseconds(300));
    });
    for (int i = 0; i < c.eachLoop; ++i) pool1.Unused(pairs[i]->ours());
    pool1.EnforceIfChanged();
    io1.run_for(milliseconds(300));
    second.join();
    std::size_t open = 0;
    for (auto& p : pairs) open += !p->shutDown();
    EXPECT_EQ(open, c.kept);
    EXPECT_EQ(counts.total.load(), c.kept);
    for (auto& p : pairs) {
      pool1.Closed(p->ours());
      pool2.Closed(p->ours());
    }
    EXPECT_EQ(counts.total.load(), 0u);
  }
}

TEST(ConnPool, ConnectedWhenTheOpenerFirstWaitsForInputAndStoppedPoolClosesNothing) {
  boost::asio::io_context io;
  const auto owned = ConnPool::Make(io, PoolLimits{milliseconds(20), 10, 2, milliseconds(0)});
  ConnPool& pool = *owned;
  Pair p;
  pool.Opened(p.ours(), "a:443", 7);
  EXPECT_FALSE(pool.ConnectedAt(7));
  pool.InUse(p.ours(), false);
  EXPECT_FALSE(pool.ConnectedAt(7)) << "waiting to write: still connecting";
  const Clock::time_point before = Clock::now();
  pool.InUse(p.ours(), true);
  ASSERT_TRUE(pool.ConnectedAt(7));
  EXPECT_GE(*pool.ConnectedAt(7), before);
  EXPECT_FALSE(pool.ConnectedAt(8));
  ASSERT_TRUE(pool.Unused(p.ours()));
  pool.EnforceIfChanged();  // arms the idle timer
  pool.Stop();
  io.run_for(milliseconds(100));
  EXPECT_FALSE(p.shutDown());
}

}  // namespace
}  // namespace platform::httpclient
