#include "main/MemoryTrim.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::size_t RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator replaces glibc's: nothing to trim
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(MemoryTrim, GivesFreedMemoryBackOnceTheHeapIsQuietAfterLoad) {
  if (kOwnAllocator) GTEST_SKIP() << "glibc's heap is not in use under a sanitizer";
  app::TrimState state;
  EXPECT_FALSE(app::TrimIfQuiet(state, 8u << 20)) << "trimmed before any load";
  // Many small blocks (below the mmap threshold), all freed but the last, so that the arena's top
  // cannot shrink by itself: the freed memory stays held until a trim.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 4096; ++i) {
    blocks.emplace_back(new char[16 * 1024]);
    for (int j = 0; j < 16 * 1024; j += 4096) blocks.back()[j] = 1;
  }
  EXPECT_FALSE(app::TrimIfQuiet(state, 8u << 20)) << "trimmed while the heap grew";
  // The load drains in two steps, a trim coming between them: what is freed later is given back too.
  for (std::size_t i = 0; i < blocks.size() / 2; ++i) blocks[i].reset();
  EXPECT_FALSE(app::TrimIfQuiet(state, std::size_t{1} << 40)) << "trimmed below the threshold";
  std::size_t before = RssKiB();
  EXPECT_TRUE(app::TrimIfQuiet(state, 8u << 20));
  EXPECT_LE(RssKiB() + 16 * 1024, before) << "the freed first 32 MiB were not given back";
  for (std::size_t i = blocks.size() / 2; i + 1 < blocks.size(); ++i) blocks[i].reset();
  before = RssKiB();
  EXPECT_TRUE(app::TrimIfQuiet(state, 8u << 20)) << "memory freed after a trim was kept";
  EXPECT_LE(RssKiB() + 16 * 1024, before) << "the freed last 32 MiB were not given back";
  // Nothing new since: no trim again.
  EXPECT_FALSE(app::TrimIfQuiet(state, 8u << 20));
}

}  // namespace
