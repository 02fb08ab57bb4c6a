#include "platform/http/Loop.hpp"

#include "platform/Activity.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/console/Console.hpp"
#include "platform/http/Session.hpp"
#include "platform/text/Errno.hpp"
#include "platform/text/Exception.hpp"

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Which loop runs on this thread, kept in the loop's state (null in a thread's own state), so that
// work deep in a handler can tell its loop that it came.
struct RunningLoop {
  Loop* loop = nullptr;
};

std::int64_t ThreadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}


std::optional<long long> ReadNumber(const std::string& path) {
  std::ifstream in(path);
  long long v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void KeepLess(std::optional<unsigned>& least, std::optional<unsigned> v) {
  if (v && (!least || *v < *least)) least = v;
}

// The tightest CPU quota of the cgroup at `path` (as /proc/self/cgroup names it) and of its parents,
// with the controller's files under each of `roots`.
std::optional<unsigned> TightestQuota(std::string path, bool v2, const std::vector<std::string>& roots) {
  std::optional<unsigned> least;
  for (;;) {
    for (const auto& root : roots) {
      const std::string dir = root + (path == "/" ? "" : path);
      if (v2) {
        if (auto text = ReadText(dir + "/cpu.max")) KeepLess(least, QuotaCores(*text));
      } else {
        auto quota = ReadNumber(dir + "/cpu.cfs_quota_us");
        auto period = ReadNumber(dir + "/cpu.cfs_period_us");
        if (quota && period) KeepLess(least, QuotaCores(*quota, *period));
      }
    }
    if (path.empty() || path == "/") return least;
    auto slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

std::optional<unsigned> CgroupQuotaCores() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<unsigned> least;
  while (std::getline(in, line)) {
    // "ID:CONTROLLERS:PATH"; v2 is "0::PATH".
    auto a = line.find(':');
    auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (controllers.empty()) {
      KeepLess(least, TightestQuota(path, true, {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}));
      continue;
    }
    std::string_view rest = controllers;
    bool cpu = false;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") cpu = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (cpu) {
      KeepLess(least, TightestQuota(path, false, {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct",
                                                   "/sys/fs/cgroup/cpuacct,cpu"}));
    }
  }
  return least;
}

}  // namespace

std::optional<unsigned> QuotaCores(long long quotaMicros, long long periodMicros) {
  if (quotaMicros <= 0 || periodMicros <= 0) return std::nullopt;
  return static_cast<unsigned>(std::max<long long>(1, (quotaMicros + periodMicros - 1) / periodMicros));
}

std::optional<unsigned> QuotaCores(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota = cpuMax.substr(0, space), period = cpuMax.substr(space + 1);
  long long q = 0, p = 0;
  auto [qe, qerr] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  auto [pe, perr] = std::from_chars(period.data(), period.data() + period.size(), p);
  if (qerr != std::errc() || qe != quota.data() + quota.size() || perr != std::errc() ||
      pe != period.data() + period.size()) {
    return std::nullopt;  // "max": no quota
  }
  return QuotaCores(q, p);
}

unsigned CoresAllowed() {
  unsigned cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  if (auto quota = CgroupQuotaCores()) cores = std::min(cores, *quota);
  return std::max(1u, cores);
}

std::size_t LoadRules::ForNew(std::span<const unsigned> busy) {
  std::size_t best = busy.size(), least = 0;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    if (busy[i] < kFull && (best == busy.size() || busy[i] > busy[best])) best = i;
    if (busy[i] < busy[least]) least = i;
  }
  return best == busy.size() ? least : best;
}

std::optional<LoadRules::Hand> LoadRules::Decide(std::span<const unsigned> busy, std::size_t self, unsigned fullLooks,
                                                 unsigned quietLooks) {
  const unsigned mine = busy[self];
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t to = kNone;
  if (fullLooks >= kFullLooks) {
    // On to the busiest loop with room; a sleeping one (the lowest) when no working one has room;
    // when every other loop works above that, the least busy one, if it is well below this one.
    for (std::size_t j = 0; j < busy.size(); ++j) {
      if (j != self && busy[j] < kRoom && (to == kNone || busy[j] > busy[to])) to = j;
    }
    if (to == kNone) {
      for (std::size_t j = 0; j < busy.size(); ++j) {
        if (j != self && busy[j] + kBalance <= mine && (to == kNone || busy[j] < busy[to])) to = j;
      }
    }
    if (to == kNone) return std::nullopt;
    // About half of what separates the two shares.
    const unsigned share = mine == 0 ? 500 : (mine - busy[to]) * 1000 / (2 * mine);
    return Hand{to, std::max(1u, share)};
  }
  if (quietLooks >= kQuietLooks) {
    // Back to the busiest loop that can carry this one's share too, as long as it is busier (by
    // kNear or more) or about as quiet and lower, so that two quiet loops never hand their
    // connections to each other and light load gathers on the lowest loop.
    for (std::size_t j = 0; j < busy.size(); ++j) {
      if (j == self || busy[j] + mine >= kRoom) continue;
      const bool busier = busy[j] >= mine + kNear;
      const bool asQuiet = busy[j] + kNear > mine && busy[j] < mine + kNear;
      if (!busier && !(asQuiet && j < self)) continue;
      if (to == kNone || busy[j] > busy[to]) to = j;
    }
    if (to == kNone) return std::nullopt;
    return Hand{to, 1000};
  }
  return std::nullopt;
}

BareDescriptor::~BareDescriptor() {
  if (fd >= 0) ::close(fd);
}

Loop::Loop(Loops& g, std::size_t i) : group(g), index(i) {}

Loop* Loop::Current() { return LoopState::Current().Part<RunningLoop>().loop; }

void Loop::Run() {
  LoopState::Scope running(*state);
  state->Part<RunningLoop>().loop = this;
  // Whatever is spawned or posted on a loop ends in a completion that logs its own failure (a
  // connection's coroutine, the relay's handlers), so run() returns only once the loop is stopped.
  // The catch here is the last resort for a handler that breaks that rule: it logs, and the loop
  // goes on with its other connections.
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (...) {
      platform::console::LogQueued("http: loop thread failed: " + text::ExceptionText(std::current_exception()) +
                                   "; serving on");
    }
  }
}

void Loop::HandOn(Loop& to, std::size_t count) {
  // Those that wait for a request go now; the others as they come to their next wait.
  const std::size_t asked = waiting.AskToMove(count, &to);
  moveTo_ = &to;
  moveLeft_ = count - std::min(count, asked);
}

void Loop::StartLooking() {
  Activity::Note();
  looking_ = true;
  lookedAt_ = std::chrono::steady_clock::now();
  cpuAt_ = ThreadCpuNanos();
  fullLooks_ = quietLooks_ = 0;
  tick_.expires_after(Loops::kLookEvery);
  tick_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Look();
  });
}

void Loop::Look() {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t cpu = ThreadCpuNanos();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lookedAt_).count();
  const unsigned share =
      wall <= 0 ? 0 : static_cast<unsigned>(std::min<std::int64_t>(1000, (cpu - cpuAt_) * 1000 / wall));
  lookedAt_ = now;
  cpuAt_ = cpu;
  fullLooks_ = share >= LoadRules::kFull ? fullLooks_ + 1 : 0;
  quietLooks_ = share < LoadRules::kQuiet ? quietLooks_ + 1 : 0;
  busy.store(share, std::memory_order_relaxed);
  // A hand-over asked at the last look ends here.
  moveTo_ = nullptr;
  moveLeft_ = 0;

  const bool idle = share < LoadRules::kIdle;
  if (served > 0 && group.size() > 1) {
    unsigned shares[kMostLoops];
    const std::size_t n = std::min(group.size(), kMostLoops);
    for (std::size_t i = 0; i < n; ++i) shares[i] = group[i].busy.load(std::memory_order_relaxed);
    // A loop about to sleep hands its connections back at once.
    if (auto hand = LoadRules::Decide({shares, n}, index, fullLooks_, idle ? LoadRules::kQuietLooks : quietLooks_)) {
      Loop& to = group[hand->to];
      HandOn(to, std::max<std::size_t>(1, (served * hand->share + 999) / 1000));
      fullLooks_ = quietLooks_ = 0;
      // Until the other loop looks again, it counts as busier by what it takes, so that the next
      // loops to decide do not all pick it.
      to.busy.fetch_add(share * hand->share / 1000, std::memory_order_relaxed);
    }
  }
  if (idle) {
    looking_ = false;
    Activity::Note();
    return;
  }
  tick_.expires_after(Loops::kLookEvery);
  tick_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Look();
  });
}

Loops::Loops(std::size_t count) {
  count = std::clamp<std::size_t>(count, 1, kMostLoops);
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      loops_.push_back(std::make_unique<Loop>(*this, i));
    } catch (...) {
      // A loop takes descriptors of its own (its epoll, wake-up and timer descriptors): when they
      // run out, the server serves on the loops it has.
      if (loops_.empty()) throw;
      platform::console::LogQueued("http: serving on " + std::to_string(loops_.size()) + " loops of " +
                                   std::to_string(count) + ": " + text::ExceptionText(std::current_exception()));
      break;
    }
  }
}

std::size_t LoopsForDescriptors(std::size_t loops, std::size_t openFileLimit) {
  return std::clamp<std::size_t>(openFileLimit / 8 / kDescriptorsPerLoop, 1, std::max<std::size_t>(1, loops));
}

Loop& Loops::ForNew() {
  unsigned shares[kMostLoops];
  for (std::size_t i = 0; i < loops_.size(); ++i) shares[i] = loops_[i]->busy.load(std::memory_order_relaxed);
  return *loops_[LoadRules::ForNew({shares, loops_.size()})];
}

void HandOver(Loop& loop, int fd, const Handler& handler, std::string remote) {
  asio::post(loop.ctx, [&loop, conn = BareDescriptor(fd), &handler, remote = std::move(remote)]() mutable noexcept {
    try {
      tcp::socket sock(loop.ctx);
      boost::system::error_code ec;
      sock.assign(tcp::v4(), conn.fd, ec);
      if (ec) {
        platform::console::LogQueued("http: Accept error: registering a connection: " +
                                     text::ErrnoTextKeepAcronym(ec.value()));
        return;
      }
      conn.fd = -1;
      loop.NoteWork();
      SpawnConnection(std::move(sock), handler, &loop, std::move(remote));
    } catch (...) {
      try {
        platform::console::LogQueued("http: Accept error: taking on a connection: " +
                                     text::ExceptionText(std::current_exception()));
      } catch (...) {
      }
    }
  });
}

}  // namespace platform::http
