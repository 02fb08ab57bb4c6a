#include "platform/httpclient/ConnPool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "platform/httpclient/Guard.hpp"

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
    std::stable_sort(list.begin(), list.end(),
                     [](const IdleConn& a, const IdleConn& b) { return a.idleSince < b.idleSince; });
    std::vector<IdleConn> kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i < keep) {
        kept.push_back(std::move(list[i]));
      } else if (now - list[i].idleSince >= limits.surplusGrace) {
        v.close.push_back(list[i].fd);
      } else {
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
  trim(all, limits.maxIdle);
  return v;
}

IdleCounts::Peer& IdleCounts::Join(const std::string& peer) {
  std::lock_guard lock(mutex_);
  Peer& p = peers_.try_emplace(peer).first->second;
  ++p.conns;
  return p;
}

void IdleCounts::Leave(const std::string& peer) noexcept {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  if (it != peers_.end() && --it->second.conns == 0) peers_.erase(it);
}

std::shared_ptr<ConnPool> ConnPool::Make(boost::asio::io_context& io, const PoolLimits& limits, IdleCounts* counts) {
  return std::shared_ptr<ConnPool>(new ConnPool(io, limits, counts));
}

ConnPool::ConnPool(boost::asio::io_context& io, const PoolLimits& limits, IdleCounts* counts)
    : limits_(limits), timer_(io), ownCounts_(counts ? nullptr : std::make_unique<IdleCounts>()),
      counts_(counts ? counts : ownCounts_.get()) {}

ConnPool::~ConnPool() {
  Stop();
  // Connections still known are given up with the pool: they count no more.
  for (auto& [fd, c] : conns_) forget(c);
}

void ConnPool::enterIdle(Entry& c) noexcept {
  ++idle_;
  if (c.shared) c.shared->idle.fetch_add(1, std::memory_order_relaxed);
  counts_->total.fetch_add(1, std::memory_order_relaxed);
}

void ConnPool::leaveIdle(Entry& c) noexcept {
  --idle_;
  if (c.shared) c.shared->idle.fetch_sub(1, std::memory_order_relaxed);
  counts_->total.fetch_sub(1, std::memory_order_relaxed);
}

void ConnPool::forget(Entry& c) noexcept {
  if (Idle(c)) leaveIdle(c);
  if (c.shared) counts_->Leave(c.peer);
  if (lastUnused_ == c.shared) lastUnused_ = nullptr;
  c.shared = nullptr;
}

bool ConnPool::sharedOver(const Entry& c, std::size_t spareHere, std::size_t spareAll) const noexcept {
  return (c.shared && c.shared->idle.load(std::memory_order_relaxed) > limits_.maxIdlePerHost + spareHere) ||
         counts_->total.load(std::memory_order_relaxed) > limits_.maxIdle + spareAll;
}

bool ConnPool::claimSurplus(Entry& c, std::size_t spareHere, std::size_t spareAll) noexcept {
  // Another loop may be closing its own at the same time: each closing is claimed on the counts, so
  // that together they never go below the limits.
  auto claim = [](std::atomic<std::size_t>& n, std::size_t limit) {
    std::size_t v = n.load(std::memory_order_relaxed);
    while (v > limit) {
      if (n.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  };
  if (c.shared && claim(c.shared->idle, limits_.maxIdlePerHost + spareHere)) {
    counts_->total.fetch_sub(1, std::memory_order_relaxed);
  } else if (claim(counts_->total, limits_.maxIdle + spareAll)) {
    if (c.shared) c.shared->idle.fetch_sub(1, std::memory_order_relaxed);
  } else {
    return false;
  }
  --idle_;
  c.retired = true;  // off the counts already
  return true;
}

ConnPool::Entry& ConnPool::Opened(int fd, std::string peer, uint64_t opener) {
  Entry c;
  c.shared = &counts_->Join(peer);
  c.peer = std::move(peer);
  c.opener = opener;
  Entry& slot = conns_[fd];
  forget(slot);  // a descriptor whose close went unreported
  slot = std::move(c);
  return slot;
}

void ConnPool::Closed(int fd) noexcept {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  forget(it->second);
  conns_.erase(it);
}

void ConnPool::InUse(int fd, bool wantsInput) {
  auto it = conns_.find(fd);
  if (it != conns_.end()) InUse(it->second, wantsInput);
}

void ConnPool::InUse(Entry& c, bool wantsInput) {
  if (Idle(c)) leaveIdle(c);
  c.inUse = true;
  if (wantsInput && !c.firstRead) c.firstRead = Clock::now();
}

bool ConnPool::Unused(int fd) noexcept {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return false;
  Unused(it->second);
  return true;
}

void ConnPool::Unused(Entry& c) noexcept {
  if (!Idle(c) && !c.retired) enterIdle(c);  // in use until now
  c.inUse = false;
  c.idleSince = Clock::now();
  changed_ = true;
  lastUnused_ = c.shared;
}

std::optional<Clock::time_point> ConnPool::ConnectedAt(uint64_t opener) const {
  std::optional<Clock::time_point> at;
  for (auto& [fd, c] : conns_) {
    if (c.opener == opener && c.firstRead && (!at || *c.firstRead < *at)) at = c.firstRead;
  }
  return at;
}

void ConnPool::EnforceIfChanged() {
  if (!changed_ || stopped_) return;
  changed_ = false;
  // This runs after every answer. Nothing can be closed before the earliest time an idle
  // connection could pass its time-out or, over a limit, the surplus grace; until then the pool
  // only makes sure that its timer looks again by that time.
  const auto now = Clock::now();
  const bool withinLimits =
      idle_ <= std::min(limits_.maxIdlePerHost, limits_.maxIdle) &&
      (!lastUnused_ || lastUnused_->idle.load(std::memory_order_relaxed) <= limits_.maxIdlePerHost) &&
      counts_->total.load(std::memory_order_relaxed) <= limits_.maxIdle;
  const Clock::time_point quietUntil =
      idleFloor_ + (withinLimits ? limits_.idleTimeout : std::min(limits_.surplusGrace, limits_.idleTimeout));
  if (now < quietUntil) return armTimer(quietUntil);
  enforce(now);
}

void ConnPool::Stop() noexcept {
  stopped_ = true;
  timer_.cancel();
}

void ConnPool::enforce(Clock::time_point now) {
  changed_ = false;
  // While no idle connection is past its time-out, and either they are within the limits or none
  // has stayed unused for the surplus grace (connections handed back and taken again under load),
  // DecideIdle would close nothing: that is found without gathering them. It would look again when
  // the oldest times out, or (over a limit) at the latest when the oldest passes the grace; looking
  // again then decides anew.
  bool expired = false;
  bool pastGrace = false;
  bool over = false;  // a shared count is past its limit
  Clock::time_point oldest = Clock::time_point::max();
  for (auto& [fd, c] : conns_) {
    if (!Idle(c)) continue;
    expired = expired || now - c.idleSince >= limits_.idleTimeout;
    pastGrace = pastGrace || now - c.idleSince >= limits_.surplusGrace;
    over = over || sharedOver(c);
    oldest = std::min(oldest, c.idleSince);
  }
  const bool withinLimits = idle_ <= std::min(limits_.maxIdlePerHost, limits_.maxIdle) && !over;
  PoolVerdict v;
  if (!expired && (withinLimits || !pastGrace)) {
    if (idle_)
      v.next = oldest + (withinLimits ? limits_.idleTimeout : std::min(limits_.surplusGrace, limits_.idleTimeout));
  } else {
    std::vector<IdleConn> idle;
    idle.reserve(idle_);
    for (auto& [fd, c] : conns_) {
      if (Idle(c)) idle.push_back(IdleConn{fd, c.peer, c.idleSince});
    }
    v = DecideIdle(std::move(idle), now, limits_);
  }
  for (int fd : v.close) {
    Entry& c = conns_[fd];
    if (Idle(c)) leaveIdle(c);
    c.retired = true;
    if (closer_ && closer_(fd)) continue;  // reported Closed
    ::shutdown(fd, SHUT_RDWR);
  }
  if (over) {
    // Past a limit of the client as a whole (other loops keep idle connections to the same peers):
    // this loop's own that became idle last go first, once past the grace.
    std::vector<std::pair<Clock::time_point, int>> newest;
    for (auto& [fd, c] : conns_) {
      if (Idle(c)) newest.emplace_back(c.idleSince, fd);
    }
    std::sort(newest.begin(), newest.end(), std::greater<>());
    // A newer one still within its grace is the one to go when the grace has passed: older ones
    // are kept for it.
    std::unordered_map<const IdleCounts::Peer*, std::size_t> waiting;
    std::size_t waitingAll = 0;
    for (auto& [since, fd] : newest) {
      Entry& c = conns_[fd];
      const std::size_t waitingHere = c.shared ? waiting[c.shared] : 0;
      if (!sharedOver(c, waitingHere, waitingAll)) continue;
      if (now - since < limits_.surplusGrace) {
        v.next = std::min(v.next, since + limits_.surplusGrace);
        if (c.shared) ++waiting[c.shared];
        ++waitingAll;
        continue;
      }
      if (!claimSurplus(c, waitingHere, waitingAll)) continue;
      if (closer_ && closer_(fd)) continue;  // reported Closed
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // The connections still idle became idle at `oldest` or later; any that does from now on, later.
  idleFloor_ = std::min(oldest, now);
  if (v.next != Clock::time_point::max()) armTimer(v.next);
}

void ConnPool::armTimer(Clock::time_point at) {
  // A timer already due earlier is left to fire and decide again then: re-arming costs a system call.
  if (timerArmed_ && timerAt_ <= at) return;
  timerArmed_ = true;
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait(
      Guarded(weak_from_this(), "idle pool", [](ConnPool& self, const boost::system::error_code& ec) {
        if (ec || self.stopped_) return;
        self.timerArmed_ = false;
        self.enforce(Clock::now());
      }));
}

}  // namespace platform::httpclient
