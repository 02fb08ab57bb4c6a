#pragma once
// Which idle connections to close, and when to look again: at most maxIdlePerHost idle connections
// per peer and maxIdle in all (the ones idle longest are kept), and none idle longer than
// idleTimeout. A connection beyond a limit is closed only once it has stayed unused for
// surplusGrace, so that under load a connection handed back is not closed just before the next
// request would have taken it. DecideIdle is the pure policy; ConnPool, the loop's table of
// connections, applies its verdicts.
//
// The limits hold for the client as a whole: each loop keeps its own connections, and the counts of
// idle ones (per peer and in all) are shared by the loops of one client (IdleCounts), so that a
// process with several loop threads still keeps at most maxIdlePerHost idle connections to a peer.
// A loop whose connection made a shared count pass its limit closes its own, newest first.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  std::vector<int> close;                             // descriptors to close now
  Clock::time_point next = Clock::time_point::max();  // when to decide again (max: nothing idle)
};

PoolVerdict DecideIdle(std::vector<IdleConn> idle, Clock::time_point now, const PoolLimits& limits);

// The idle connections of one client on all its loops: per peer (host:port) and in all. A loop
// joins a peer when it opens a connection to it and leaves when that connection closes (under a
// lock: rare); the counts themselves change with every use of a connection (relaxed atomics).
class IdleCounts {
 public:
  struct Peer {
    std::atomic<std::size_t> idle{0};
    std::size_t conns = 0;  // connections of every loop to this peer (mutex_)
  };
  Peer& Join(const std::string& peer);
  void Leave(const std::string& peer) noexcept;
  std::atomic<std::size_t> total{0};

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;  // nodes stay where they are: a Peer& holds
};

// The connections libcurl opened on one loop, whether a transfer uses them, and the idle limits
// applied to those it does not. A connection is closed by shutting its socket down: the peer sees
// the close at once, and libcurl finds it dead before any reuse and releases it (the descriptor
// stays libcurl's). Single-threaded: everything runs on the loop.
class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  // counts: shared with the client's other loops (null: this pool's own). Always shared-owned: its
  // timer's handler holds it weakly (Guarded).
  static std::shared_ptr<ConnPool> Make(boost::asio::io_context& io, const PoolLimits& limits,
                                        IdleCounts* counts = nullptr);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // What the pool knows of one connection: an owner that keeps it (it stays until Closed) may name
  // the connection by it instead of by its descriptor.
  struct Entry {
    std::string peer;
    uint64_t opener = 0;
    std::optional<Clock::time_point> firstRead;
    bool inUse = true;
    bool retired = false;  // shut down, waiting for libcurl to close it
    Clock::time_point idleSince = Clock::now();
    IdleCounts::Peer* shared = nullptr;  // its peer's shared counts
  };
  // A socket opened for the transfer `opener` to peer (host:port); in use from the start.
  Entry& Opened(int fd, std::string peer, uint64_t opener);
  void Closed(int fd) noexcept;
  // A transfer waits on it (for input when wantsInput).
  void InUse(int fd, bool wantsInput);
  void InUse(Entry& c, bool wantsInput);
  // No transfer waits on it any more: idle from now on, the limits looked at after the current
  // step. False when it is not a connection of this pool.
  bool Unused(int fd) noexcept;
  void Unused(Entry& c) noexcept;
  // When a connection the transfer opened first waited for input: TCP is connected by then.
  std::optional<Clock::time_point> ConnectedAt(uint64_t opener) const;
  // Applies the limits if a connection became idle since they were last applied.
  void EnforceIfChanged();
  // Who else may own connections of this pool: asked first to close one, true when it did (and
  // reported it Closed); otherwise the socket is shut down for libcurl to find dead.
  void SetCloser(std::function<bool(int fd)> closer) { closer_ = std::move(closer); }
  // The pool's loop ends: no more closing, no timer.
  void Stop() noexcept;

 private:
  ConnPool(boost::asio::io_context& io, const PoolLimits& limits, IdleCounts* counts);
  static bool Idle(const Entry& c) { return !c.inUse && !c.retired; }
  void enterIdle(Entry& c) noexcept;
  void leaveIdle(Entry& c) noexcept;
  void forget(Entry& c) noexcept;  // its peer left, once its connection is gone
  // A shared count past its limit (plus the spare ones: idle connections that are to go later):
  // this loop's idle connections are looked at.
  bool sharedOver(const Entry& c, std::size_t spareHere = 0, std::size_t spareAll = 0) const noexcept;
  // Takes one idle connection off the shared counts if they are past a limit; true when it did.
  bool claimSurplus(Entry& c, std::size_t spareHere, std::size_t spareAll) noexcept;
  void enforce(Clock::time_point now);
  void armTimer(Clock::time_point at);

  PoolLimits limits_;
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;
  Clock::time_point timerAt_{};
  bool changed_ = false;
  std::size_t idle_ = 0;  // connections neither in use nor retired
  // No idle connection became idle before this: the earliest idle time at the last look, or that
  // look's time (connections made idle since then were made idle after it).
  Clock::time_point idleFloor_ = Clock::time_point::min();
  bool stopped_ = false;
  std::unordered_map<int, Entry> conns_;
  std::function<bool(int)> closer_;
  std::unique_ptr<IdleCounts> ownCounts_;
  IdleCounts* counts_;
  IdleCounts::Peer* lastUnused_ = nullptr;  // the peer of the connection that became idle last
};

}  // namespace platform::httpclient
