#pragma once
// Memory given back after load. glibc keeps the memory that connections freed in its arenas; after a
// burst (thousands of pages that came and left, large heads or messages) the process would hold it
// for good. A thread of its own looks at the heap every two seconds and, once it is quiet (no more in
// use than at the last look) while much more memory is resident than in use, gives the free pages
// back to the system with malloc_trim(0). A look that finds the heap as it was, with nothing to give
// back, is the last until the loops work again (platform/Activity.hpp): an idle process is never
// woken by it. The loops never wait for it beyond the arena locks a look takes.
#include <chrono>
#include <cstddef>

namespace app {

struct TrimPolicy {
  std::chrono::milliseconds period{2000};
  std::size_t minFree = 8u << 20;  // free bytes held in the arenas worth a trim
};

// Starts the thread (once; later calls do nothing). It runs until the process ends.
void StartMemoryTrim(TrimPolicy policy = {});

// What the looks remember: bytes in use at the last look, and the resident bytes not in use right
// after the last trim (the process's code, stacks and what a trim cannot give back). A trim releases
// free pages, but the arenas still count them free: what tells that there is more to give back is
// resident memory that is not in use growing past what it was after the last trim.
struct TrimState {
  bool primed = false;  // the first look only takes the measure
  std::size_t lastInUse = 0;
  std::size_t slackAfterTrim = 0;
};

// One look: trims when the heap is quiet now (no more in use than at the previous look) and the
// resident memory not in use has grown by at least `minFree` bytes since the last trim (or the first
// look). True when it trimmed.
bool TrimIfQuiet(TrimState& state, std::size_t minFree);

}  // namespace app
