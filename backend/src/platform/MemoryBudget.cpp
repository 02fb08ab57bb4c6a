/*
 * Counts the bytes drawn across the process in one atomic and holds them against a ceiling worked
 * out at its first use. To find that ceiling, the text of `/proc/self/cgroup` is split into lines,
 * each usable path is walked up to its root, and the smallest limit found is weighed against
 * physical memory. Shares then adjust the count without a lock: a draw is added first and taken
 * back if it does not fit. Relaxed ordering is enough, as the count publishes no other data.
 */
#include "platform/MemoryBudget.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <utility>

namespace platform {

namespace {

constexpr std::size_t kLeast = 64u * 1024 * 1024;

std::atomic<std::size_t> drawn{0};

std::optional<std::size_t> ReadLimitFile(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be a number that fits: "12x" or an overflowing value counts as no limit.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The smallest limit in `file` along `path` (a cgroup path such as "/a/b") below `base`.
std::optional<std::size_t> SmallestAlong(const std::string& base, std::string path, const char* file) {
  std::optional<std::size_t> least;
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "/a/b" reads `base/a/b`, then `base/a`, then `base` itself, since a limit on a parent group
    // binds its children too.
    const std::string dir = path == "/" || path.empty() ? base : base + path;
    if (auto v = ReadLimitFile(dir + "/" + file)) least = least ? std::min(*least, *v) : *v;
    if (path.empty() || path == "/") break;
    const auto slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return least;
}

std::optional<std::size_t> MachineLimit() {
  std::ifstream in("/proc/self/cgroup");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return MemoryBudget::CgroupLimit(all, "/sys/fs/cgroup");
}

std::size_t MachineCeiling() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // `sysconf` gives -1 on failure; 0 then stands for unknown, which `CeilingFor` lets a known
  // limit replace.
  const std::size_t physical = pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) : 0;
  return MemoryBudget::CeilingFor(physical, MachineLimit());
}

std::atomic<std::size_t>& CeilingValue() {
  static std::atomic<std::size_t> ceiling{MachineCeiling()};
  return ceiling;
}

}  // namespace

std::size_t MemoryBudget::CeilingFor(std::size_t physical, std::optional<std::size_t> limit) {
  std::size_t smaller = physical;
  // With 8 GiB physical and a 2 GiB limit the result is 512 MiB; a 128 MiB limit would give 32 MiB
  // and is raised to `kLeast`.
  if (limit && (*limit < smaller || smaller == 0)) smaller = *limit;
  return std::max(smaller / 4, kLeast);
}

std::optional<std::size_t> MemoryBudget::CgroupLimit(std::string_view selfCgroup, const std::string& root) {
  std::optional<std::size_t> least;
  auto take = [&](std::optional<std::size_t> v) {
    if (v) least = least ? std::min(*least, *v) : *v;
  };
  while (!selfCgroup.empty()) {
    const auto nl = selfCgroup.find('\n');
    std::string_view line = selfCgroup.substr(0, nl);
    selfCgroup = nl == std::string_view::npos ? std::string_view() : selfCgroup.substr(nl + 1);
    // "id:controllers:path"
    const auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path(line.substr(c2 + 1));
    if (path.find("..") != std::string::npos) continue;
    // The v2 entry has the form "0::/a/b", with no controllers named.
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      take(SmallestAlong(root, path, "memory.max"));
      continue;
    }
    std::string_view rest = controllers;
    while (true) {
      const auto comma = rest.find(',');
      // Whole names are compared, so "cpu,memory" matches at its second name.
      if (rest.substr(0, comma) == "memory") {
        take(SmallestAlong(root + "/memory", path, "memory.limit_in_bytes"));
        break;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return least;
}

std::size_t MemoryBudget::Ceiling() { return CeilingValue().load(std::memory_order_relaxed); }

std::size_t MemoryBudget::Drawn() { return drawn.load(std::memory_order_relaxed); }

std::size_t MemoryBudget::Left() {
  const std::size_t c = Ceiling(), d = Drawn();
  // `SetCeiling` can go below what is already drawn, and the plain difference would then wrap
  // around.
  return d < c ? c - d : 0;
}

std::size_t MemoryBudget::SetCeiling(std::size_t bytes) {
  return CeilingValue().exchange(bytes, std::memory_order_relaxed);
}

BudgetShare& BudgetShare::operator=(BudgetShare&& o) noexcept {
  if (this != &o) {
    if (size_ != 0) Change(0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

bool BudgetShare::Change(std::size_t n) {
  if (n <= size_) {
    drawn.fetch_sub(size_ - n, std::memory_order_relaxed);
    size_ = n;
    return true;
  }
  const std::size_t more = n - size_;
  const std::size_t before = drawn.fetch_add(more, std::memory_order_relaxed);
  // With a ceiling of 100 and 90 drawn, 20 more makes 110, so the 20 are taken back. Adding before
  // checking keeps two threads from both claiming the same room; the second test catches a sum
  // that wraps.
  if (before + more > MemoryBudget::Ceiling() || before + more < before) {
    drawn.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  size_ = n;
  return true;
}

}  // namespace platform
