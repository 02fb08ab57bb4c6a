// The process memory budget: shares draw and give back exactly, a draw past the ceiling changes
// nothing, and the ceiling is chosen from the machine's memory and its control group's limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/MemoryBudget.hpp"

using platform::BudgetShare;
using platform::MemoryBudget;

namespace {

class Ceiling : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = MemoryBudget::Drawn();
    saved_ = MemoryBudget::SetCeiling(base_ + 1000);
  }
  void TearDown() override { MemoryBudget::SetCeiling(saved_); }
  std::size_t base_ = 0, saved_ = 0;
};

TEST_F(Ceiling, SharesDrawAndGiveBack) {
  {
    BudgetShare a, b;
    EXPECT_TRUE(a.Resize(600));
    EXPECT_FALSE(b.Resize(401));  // past the ceiling: nothing changes
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(MemoryBudget::Drawn(), base_ + 600);
    EXPECT_EQ(MemoryBudget::Left(), 400u);
    EXPECT_TRUE(b.Resize(400));
    EXPECT_EQ(MemoryBudget::Left(), 0u);
    EXPECT_FALSE(a.Resize(601));
    EXPECT_EQ(a.size(), 600u);
    EXPECT_TRUE(a.Resize(100));  // giving back always succeeds
    EXPECT_TRUE(b.Resize(900));
    // A moved share carries its draw; the moved-from one holds nothing.
    BudgetShare c(std::move(b));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(c.size(), 900u);
    a = std::move(c);
    EXPECT_EQ(a.size(), 900u);
    EXPECT_EQ(MemoryBudget::Drawn(), base_ + 900);
    EXPECT_FALSE(a.Resize(static_cast<std::size_t>(-1)));
    EXPECT_EQ(MemoryBudget::Drawn(), base_ + 900);
  }
  EXPECT_EQ(MemoryBudget::Drawn(), base_);
}

// Many threads drawing and giving back at once: what the shares hold together never passes the
// ceiling, and nothing is left drawn once they end.
TEST_F(Ceiling, ThreadsNeverPassTheCeilingTogether) {
  std::atomic<std::size_t> held{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      BudgetShare s;
      for (int i = 0; i < 20000; ++i) {
        const std::size_t was = s.size(), n = static_cast<std::size_t>(i % 7) * 50;
        if (n < was) {
          held.fetch_sub(was - n);  // counted as given back before it is
          ASSERT_TRUE(s.Resize(n));
        } else if (s.Resize(n)) {
          const std::size_t now = held.fetch_add(n - was) + (n - was);
          std::size_t p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
        }
      }
      held.fetch_sub(s.size());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 1000u);
  EXPECT_EQ(MemoryBudget::Drawn(), base_);
}

TEST(MemoryBudget, CeilingFromTheMachine) {
  constexpr std::size_t GiB = 1ull << 30, MiB = 1ull << 20;
  struct Case {
    std::size_t physical;
    std::optional<std::size_t> limit;
    std::size_t ceiling;
  } cases[] = {
      {16 * GiB, std::nullopt, 4 * GiB},
      {16 * GiB, 4 * GiB, 1 * GiB},
      {2 * GiB, 8 * GiB, 512 * MiB},  // a limit above the memory does not count
      {0, 4 * GiB, 1 * GiB},          // physical memory unknown
      {16 * GiB, 100 * MiB, 64 * MiB},  // never below 64 MiB
      {0, std::nullopt, 64 * MiB},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryBudget::CeilingFor(c.physical, c.limit), c.ceiling) << c.physical;
  EXPECT_GE(MemoryBudget::Ceiling(), 64 * MiB);
}

// The control group limit: v2's `memory.max` and v1's `memory.limit_in_bytes`, the smallest along
// the group's path, "max" and unreadable files meaning no limit.
TEST(MemoryBudget, CgroupLimit) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("budget-cgroup-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto write = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("app/memory.max", "max\n");
  write("app/svc/memory.max", "4294967296\n");
  write("open/memory.max", "max\n");
  write("memory/user/memory.limit_in_bytes", "2147483648\n");
  write("memory/user/job/memory.limit_in_bytes", "9223372036854771712\n");
  write("memory/memory.limit_in_bytes", "9223372036854771712\n");
  const std::string r = root.string();
  struct Case {
    const char* self;
    std::optional<std::size_t> limit;
  } cases[] = {
      {"0::/app/svc\n", 4294967296},
      {"0::/app\n", std::nullopt},
      {"0::/open\n", std::nullopt},
      {"0::/missing\n", std::nullopt},
      {"9:memory:/user/job\n8:pids:/\n", 2147483648},  // the parent's limit is the smaller
      {"4:cpu,memory:/user\n", 2147483648},
      {"5:pids:/user\n", std::nullopt},
      {"9:memory:/user/job\n0::/app/svc\n", 2147483648},
      {"0::/../app/svc\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryBudget::CgroupLimit(c.self, r), c.limit) << c.self;
  fs::remove_all(root);
}

}  // namespace
