#pragma once
// The loops that serve connections, and how connections are placed on them and moved between them.
//
// There is a loop per core the process may use (its CPU affinity, and a cgroup CPU quota), but only
// as many of them work as the load needs: the others sleep in epoll_wait without a time-out. Each
// loop looks at its own busy share (the CPU time of its thread against the time gone by: its time
// outside epoll_wait) every 50 ms while it works, and stops looking once a look finds it idle, so a
// loop without work takes no wake-ups at all; work that comes back (a request, a connection)
// starts the looks again.
//
// - A new connection goes to the busiest loop that still has room (ties: the lowest), so that under
//   light load every connection shares one loop, whose next message is often waiting when it is
//   done with the last.
// - A loop that stays near full for two looks hands some of its connections to the busiest loop
//   with room (or wakes the next sleeping one; or, when every loop works above that, to the least
//   busy if it is 20 points below): about half of what separates their shares.
// - A loop that stays quiet for ten looks, or that goes idle, hands its connections to a busier
//   loop (or an equally quiet lower one) that can carry them, and then sleeps.
// The bands between full, room and quiet keep moves rare: a loop at 30-95 % stays as it is.
//
// A connection moves only where it waits with nothing in flight (an HTTP connection before it
// waits for its next request, nothing of it read): its descriptor leaves the old loop's reactor, is
// registered with the new loop's on that loop's thread, and its serving goes on there. Nothing of
// it keeps a pointer into the old loop.
//
// Any other kind of connection takes part the same way: it holds a Loop::Serving while it lives on
// a loop, calls Loop::NoteWorkHere() as work comes to it, and where it waits with nothing held
// asks TakeMove() of its loop; given a loop, it releases its descriptor and goes on there.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Activity.hpp"
#include "platform/LoopState.hpp"
#include "platform/http/Handler.hpp"
#include "platform/http/SessionWaiting.hpp"

namespace platform::http {

class Loops;

// The most loops a server runs, whatever the number of cores.
inline constexpr std::size_t kMostLoops = 256;

// What a loop decides at a look, from the busy shares (per mille) of every loop. Pure, so that the
// rules can be shown apart from the clock.
class LoadRules {
 public:
  static constexpr unsigned kFull = 950;      // a loop this busy is near full
  static constexpr unsigned kRoom = 600;      // a loop below this can take connections
  static constexpr unsigned kQuiet = 300;     // a loop below this may hand its connections back
  static constexpr unsigned kIdle = 10;       // a loop below this stops looking
  static constexpr unsigned kBalance = 200;   // a full loop evens out with one this much less busy
  static constexpr unsigned kNear = 50;       // quiet loops this close count as about as quiet
  static constexpr unsigned kFullLooks = 2;   // looks near full before handing connections on
  static constexpr unsigned kQuietLooks = 10; // looks quiet before handing connections back

  // The loop a new connection goes to: the busiest below kFull, ties to the lowest; when every
  // loop is near full, the least busy.
  static std::size_t ForNew(std::span<const unsigned> busy);

  struct Hand {
    std::size_t to;
    // Per mille of the loop's connections to hand over.
    unsigned share;
  };
  // The look of loop `self` whose share is busy[self], after `fullLooks` / `quietLooks` looks in a
  // row (this one included) near full / quiet. No value: it keeps its connections.
  static std::optional<Hand> Decide(std::span<const unsigned> busy, std::size_t self, unsigned fullLooks,
                                    unsigned quietLooks);
};

// One loop thread: its context and the connections on it that wait for a request.
struct Loop {
  Loop(Loops& group, std::size_t index);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // What the loop keeps for its connections, current on its thread while it runs. Declared first:
  // it goes after the context and every connection in it. Held apart, so that its buffers are not
  // cleared when a Loop is.
  std::unique_ptr<LoopState> state = std::make_unique<LoopState>();
  // Declared before the context, which may destroy waiting connections when it is destroyed.
  WaitingConnections waiting;
  boost::asio::io_context ctx{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // A close of waiting connections has been posted and has not run yet.
  std::atomic<bool> closeAsked{false};
  // Connections closed so far to make room.
  std::atomic<std::size_t> closed{0};

  Loops& group;
  const std::size_t index;
  // The busy share of the last look, per mille; 0 once the loop stopped looking. Read by the
  // accept loop and by the other loops.
  std::atomic<unsigned> busy{0};

  // The rest is the loop's own thread's alone.

  // Work came to the loop: starts its looks, if it is not looking already.
  void NoteWork() {
    if (!looking_) StartLooking();
  }
  // The loop this connection should move to, if the loop is handing connections on and this one is
  // among them; a connection asks this where it could move. Taking it counts it as moved.
  Loop* TakeMove() {
    if (moveLeft_ == 0) return nullptr;
    --moveLeft_;
    return moveTo_;
  }
  // Hands `count` of the loop's HTTP connections to loop `to`: those that wait for a request at
  // once, the others as they come to their next wait, until the loop's next look.
  void HandOn(Loop& to, std::size_t count);
  // Connections served on this loop (each from its arrival to its close, its hand-over to a
  // handler, or its move), counted by a Serving each.
  std::size_t served = 0;
  // Counts a connection among those its loop (if any) serves, for as long as it lives: a
  // connection that can move (one that asks TakeMove where it waits) holds one.
  class Serving {
   public:
    explicit Serving(Loop* loop) : loop_(loop) {
      if (loop_) ++loop_->served;
    }
    ~Serving() {
      if (loop_) --loop_->served;
      Activity::Note();  // what the connection held is free now
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    // The connection moves: it counts among the connections of `to` from now on (of none while it
    // travels between loops).
    void MoveTo(Loop* to) {
      if (loop_) --loop_->served;
      loop_ = to;
      if (loop_) ++loop_->served;
    }
    Loop* loop() const { return loop_; }

   private:
    Loop* loop_;
  };

  // The loop the calling thread runs, or null.
  static Loop* Current();
  // NoteWork on the loop the calling thread runs, if any: for work that comes to a connection the
  // loop's HTTP side does not see (a gateway connection's messages).
  static void NoteWorkHere() {
    if (Loop* l = Current()) l->NoteWork();
  }
  // Runs the loop until it is stopped (on its own thread).
  void Run();

 private:
  void StartLooking();
  void Look();

  boost::asio::steady_timer tick_{ctx};
  bool looking_ = false;
  std::chrono::steady_clock::time_point lookedAt_{};
  std::int64_t cpuAt_ = 0;  // ns of the thread's CPU time at the last look
  unsigned fullLooks_ = 0, quietLooks_ = 0;
  Loop* moveTo_ = nullptr;
  std::size_t moveLeft_ = 0;
};

// Every loop of the server.
class Loops {
 public:
  explicit Loops(std::size_t count);
  std::size_t size() const { return loops_.size(); }
  Loop& operator[](std::size_t i) { return *loops_[i]; }
  auto begin() const { return loops_.begin(); }
  auto end() const { return loops_.end(); }

  // The loop a new connection goes to (see LoadRules::ForNew).
  Loop& ForNew();
  // How often a working loop looks at its load.
  static constexpr std::chrono::milliseconds kLookEvery{50};

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
};

// A connection's descriptor on its way to a loop thread: closed if it never gets there.
struct BareDescriptor {
  int fd;
  explicit BareDescriptor(int f) : fd(f) {}
  BareDescriptor(BareDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  BareDescriptor& operator=(BareDescriptor&&) = delete;
  ~BareDescriptor();
};

// The connection on descriptor `fd` becomes a socket of `loop` on the loop's own thread, which
// registers it, and is served there. `remote` is the peer's address text of a connection that moves
// between loops, which keeps its socket options; empty for a new connection, which is set up first.
// A connection that cannot be taken on is closed and logged.
void HandOver(Loop& loop, int fd, const Handler& handler, std::string remote = {});

// The descriptors a loop holds of its own: its epoll, wake-up and timer descriptors.
inline constexpr std::size_t kDescriptorsPerLoop = 3;
// At most `loops`, as many as keep the loops' own descriptors within an eighth of the open-file
// limit, so that a low limit leaves room for the connections (at least one loop).
std::size_t LoopsForDescriptors(std::size_t loops, std::size_t openFileLimit);

// The cores this process may run on: its CPU affinity, and no more than a cgroup CPU quota
// (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us) allows, rounded up; at least 1.
unsigned CoresAllowed();

// The cores a quota allows, rounded up: from the text of a v2 cpu.max ("max 100000",
// "150000 100000"), or from v1's quota and period. No value: no quota (or unreadable text).
std::optional<unsigned> QuotaCores(std::string_view cpuMax);
std::optional<unsigned> QuotaCores(long long quotaMicros, long long periodMicros);

}  // namespace platform::http
