#pragma once
// Which idle connections to close, and when to look again: at most maxIdlePerHost idle connections
// per peer and maxIdle in all (the ones idle longest are kept), and none idle longer than
// idleTimeout. A connection beyond a limit is closed only once it has stayed unused for
// surplusGrace, so that under load a connection handed back is not closed just before the next
// request would have taken it. Pure: the loop service applies the verdict.
//
// The limits hold per loop: a process with N loop threads keeps at most N x maxIdlePerHost idle
// connections to one peer.
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

namespace platform::httpclient {

using Clock = std::chrono::steady_clock;

struct IdleConn {
  int fd = -1;
  std::string_view peer;  // host:port of the remote end (held by the caller)
  Clock::time_point idleSince;
};

struct PoolLimits {
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(90)};
  std::size_t maxIdle = 100;
  std::size_t maxIdlePerHost = 2;
  std::chrono::milliseconds surplusGrace{250};
};

struct PoolVerdict {
  std::vector<int> close;                           // descriptors to close now
  Clock::time_point next = Clock::time_point::max();  // when to decide again (max: nothing idle)
};

PoolVerdict DecideIdle(std::vector<IdleConn> idle, Clock::time_point now, const PoolLimits& limits);

}  // namespace platform::httpclient
