/*
 * Feeds DecideIdle small sets of idle connections and checks which ids it closes and which instant
 * it names next. Every idle time is counted back from one captured instant that is also passed in
 * as the present, so the expected times are exact and nothing sleeps.
 */
#include "platform/httpclient/IdlePool.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::httpclient {
namespace {

using std::chrono::milliseconds;

TEST(IdlePool, ClosesWhatTheLimitsDoNotAllow) {
  const Clock::time_point now = Clock::now();
  auto ago = [&](int ms) { return now - milliseconds(ms); };
  // In order: the longest idle time, the connections kept in all, those kept per peer, and the
  // grace for one beyond either count. The idle limit is inclusive: a connection idle for exactly
  // 90000 ms is closed.
  PoolLimits limits{milliseconds(90000), 3, 2, milliseconds(250)};
  struct Case {
    const char* name;
    std::vector<IdleConn> idle;
    std::vector<int> close;
    // The earliest instant at which a limit falls due for a connection that stays. A surplus one
    // idle for 100 ms has 150 ms of its grace left, which comes before the oldest one's 89 s.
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
    // Only the set of closed ids matters, not the order DecideIdle lists them in.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, c.close);
    EXPECT_EQ(v.next, c.next);
  }
}

}  // namespace
}  // namespace platform::httpclient
