#include "main/MemoryTrim.hpp"

#include <malloc.h>

#include <mutex>
#include <thread>

namespace app {

bool TrimIfQuiet(TrimState& state, std::size_t minFree) {
  struct mallinfo2 info = ::mallinfo2();
  // In use: the arenas' allocated chunks plus the large blocks mapped on their own.
  const std::size_t inUse = info.uordblks + info.hblkhd;
  const bool quiet = inUse <= state.lastInUse;
  if (!quiet) state.grown = true;
  state.lastInUse = inUse;
  const bool freedSince = inUse + minFree <= state.inUseAtTrim;
  if (!quiet || !(state.grown || freedSince) || info.fordblks < minFree) return false;
  ::malloc_trim(0);
  state.grown = false;
  state.inUseAtTrim = inUse;
  return true;
}

void StartMemoryTrim(TrimPolicy policy) {
  static std::once_flag started;
  std::call_once(started, [policy] {
    std::thread([policy] {
      TrimState state;
      for (;;) {
        std::this_thread::sleep_for(policy.period);
        TrimIfQuiet(state, policy.minFree);
      }
    }).detach();
  });
}

}  // namespace app
