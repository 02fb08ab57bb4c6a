/*
 * Splits idle connections into those to close now and those to keep, and finds when to decide
 * again. Time-outs go first, then the limit per peer, then the limit over all peers, each pass
 * seeing only what the last one kept. No socket is touched here.
 */
#include "platform/httpclient/IdlePool.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace platform::httpclient {

PoolVerdict DecideIdle(std::vector<IdleConn> idle, Clock::time_point now, const PoolLimits& limits) {
  PoolVerdict v;
  std::vector<IdleConn> live;
  live.reserve(idle.size());
  for (auto& c : idle) {
    if (now - c.idleSince >= limits.idleTimeout) {
      v.close.push_back(c.fd);
    } else {
      v.next = std::min(v.next, c.idleSince + limits.idleTimeout);
      live.push_back(std::move(c));
    }
  }
  // The common case of a few idle connections is spared the grouping.
  if (live.size() <= std::min(limits.maxIdlePerHost, limits.maxIdle)) return v;

  // Beyond a limit: closed when past the grace, else looked at again when it is.
  auto trim = [&](std::vector<IdleConn>& list, std::size_t keep) {
    // Longest idle first, so the first `keep` entries stay and the newest are surplus.
    std::stable_sort(list.begin(), list.end(),
                     [](const IdleConn& a, const IdleConn& b) { return a.idleSince < b.idleSince; });
    std::vector<IdleConn> kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i < keep) {
        kept.push_back(std::move(list[i]));
      } else if (now - list[i].idleSince >= limits.surplusGrace) {
        v.close.push_back(list[i].fd);
      } else {
        // With keep 2, grace 250 ms and idle times of 400, 300 and 100 ms, the third stays and is
        // due in 150 ms.
        v.next = std::min(v.next, list[i].idleSince + limits.surplusGrace);
        kept.push_back(std::move(list[i]));
      }
    }
    list.swap(kept);
  };
  std::unordered_map<std::string_view, std::vector<IdleConn>> byPeer;
  for (auto& c : live) byPeer[c.peer].push_back(std::move(c));
  std::vector<IdleConn> all;
  for (auto& [peer, list] : byPeer) {
    trim(list, limits.maxIdlePerHost);
    all.insert(all.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  // Connections closed per peer are already gone from this list, so no descriptor is reported
  // twice.
  trim(all, limits.maxIdle);
  return v;
}

}  // namespace platform::httpclient
