#include "main/MemoryTrim.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <mutex>
#include <thread>

#include "platform/Activity.hpp"

namespace app {

namespace {

// The process's resident bytes (its second field of /proc/self/statm, in pages).
std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Resident bytes beyond those in use by the heap.
std::size_t Slack(std::size_t inUse) {
  const std::size_t rss = ResidentBytes();
  return rss > inUse ? rss - inUse : 0;
}

}  // namespace

bool TrimIfQuiet(TrimState& state, std::size_t minFree) {
  struct mallinfo2 info = ::mallinfo2();
  // In use: the arenas' allocated chunks plus the large blocks mapped on their own.
  const std::size_t inUse = info.uordblks + info.hblkhd;
  const bool quiet = inUse <= state.lastInUse;
  state.lastInUse = inUse;
  const std::size_t slack = Slack(inUse);
  if (!state.primed) {
    state.primed = true;
    state.slackAfterTrim = slack;
    return false;
  }
  if (!quiet || slack < state.slackAfterTrim + minFree) return false;
  ::malloc_trim(0);
  state.slackAfterTrim = Slack(inUse);
  return true;
}

void StartMemoryTrim(TrimPolicy policy) {
  static std::once_flag started;
  std::call_once(started, [policy] {
    std::thread([policy] {
      TrimState state;
      // The first look sets what the process holds at rest: taken at once, before any load, so
      // that memory freed after a load that came and went within the first period is given back.
      TrimIfQuiet(state, policy.minFree);
      for (;;) {
        std::this_thread::sleep_for(policy.period);
        // A look that finds the heap as it was at the last one, with nothing to give back, has
        // nothing more to find until the process works again: the thread sleeps until then.
        platform::Activity::Forget();
        const std::size_t before = state.lastInUse;
        const bool trimmed = TrimIfQuiet(state, policy.minFree);
        if (!trimmed && state.lastInUse == before) platform::Activity::Wait();
      }
    }).detach();
  });
}

}  // namespace app
