#pragma once
// Memory given back after load. glibc keeps the memory that connections freed in its arenas; after a
// burst (thousands of pages that came and left, large heads or messages) the process would hold it
// for good. A thread of its own looks at the heap every few seconds and, once it is quiet after it
// grew (no more in use than at the last look) with much free memory held, gives the free pages back
// to the system with malloc_trim(0). The loops never wait for it beyond the arena locks a look takes.
#include <chrono>
#include <cstddef>

namespace app {

struct TrimPolicy {
  std::chrono::milliseconds period{5000};
  std::size_t minFree = 8u << 20;  // free bytes held in the arenas worth a trim
};

// Starts the thread (once; later calls do nothing). It runs until the process ends.
void StartMemoryTrim(TrimPolicy policy = {});

// What the looks remember: bytes in use at the last look and at the last trim, and whether the heap
// grew since the last trim (a trim releases free pages, but the arenas still count them free: without
// new load, or memory freed since, there is nothing more to give back).
struct TrimState {
  std::size_t lastInUse = 0;
  std::size_t inUseAtTrim = 0;
  bool grown = false;
};

// One look: trims when the heap is quiet now (no more in use than at the previous look), holds at
// least `minFree` free bytes, and since the last trim either grew or had at least `minFree` more
// bytes freed (a trim while the load was draining does not keep what drained later). True when it
// trimmed.
bool TrimIfQuiet(TrimState& state, std::size_t minFree);

}  // namespace app
