#pragma once
// One memory budget for the whole process: everything a peer can make the server hold (request
// heads past their free part, unfinished messages, replies waiting to be written, backend bodies
// while they are read and decoded, replies as written, listing bodies, log replies) draws what it
// actually holds from it and gives it back when it ends. A holder that cannot draw answers as its
// own limit says (a head: 431; a backend body: the relay's error record; ...), so that peers
// together cannot take more of the process's memory than the ceiling.
//
// The ceiling is chosen from the machine once, with no setting: a quarter of the smaller of the
// physical memory and the memory limit of the process's control group (cgroup v2 `memory.max`,
// v1 `memory.limit_in_bytes`, the smallest along its path), and never less than 64 MiB.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class MemoryBudget {
 public:
  // What all holders together may draw.
  static std::size_t Ceiling();
  // What they draw now.
  static std::size_t Drawn();
  // What is left to draw now (0 when the ceiling is reached).
  static std::size_t Left();

  // Sets the ceiling and returns the one before (for tests and benchmarks: small ceilings).
  static std::size_t SetCeiling(std::size_t bytes);

  // The ceiling for a machine of `physical` bytes whose control group allows `limit` bytes.
  static std::size_t CeilingFor(std::size_t physical, std::optional<std::size_t> limit);
  // The control group memory limit of this process, read from `/proc/self/cgroup` as given in
  // `selfCgroup` and the cgroup files under `root` (normally "/sys/fs/cgroup"); none when unlimited
  // or unknown.
  static std::optional<std::size_t> CgroupLimit(std::string_view selfCgroup, const std::string& root);
};

// One holder's draw on the process budget, given back when it ends.
class BudgetShare {
 public:
  BudgetShare() = default;
  ~BudgetShare() {
    if (size_ != 0) Change(0);
  }
  BudgetShare(BudgetShare&& o) noexcept : size_(o.size_) { o.size_ = 0; }
  BudgetShare& operator=(BudgetShare&& o) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Draws or gives back so that the share is `n` bytes; false, with nothing changed, when drawing
  // that much would pass the ceiling.
  bool Resize(std::size_t n) { return n == size_ || Change(n); }
  std::size_t size() const { return size_; }

 private:
  bool Change(std::size_t n);

  std::size_t size_ = 0;
};

}  // namespace platform
