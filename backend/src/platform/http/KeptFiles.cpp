/*
 * Keeps recently opened files and the results of sibling lookups, each in a small table bounded by
 * the same capacity, and hands them out only while file status shows nothing has changed. Lookup
 * checks a kept file against a fresh status and frees its place when they differ; Keep fills freed
 * places before it evicts. One mutex guards both tables, and the stat call runs outside it.
 */
#include "platform/http/KeptFiles.hpp"

#include <time.h>

namespace platform::http {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool SameContent(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::optional<KeptFiles::Found> KeptFiles::Find(const std::string& name) { return Lookup(name, nullptr); }

std::optional<KeptFiles::Found> KeptFiles::Find(const std::string& name, const struct stat& now) {
  return Lookup(name, &now);
}

std::optional<KeptFiles::Found> KeptFiles::Lookup(const std::string& name, const struct stat* now) {
  Found found;
  struct stat kept {};
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.name == name) {
        // The shared pointer copied here keeps the file open even if another thread evicts the
        // entry once the lock is gone.
        found.file = e.file;
        kept = e.st;
        break;
      }
    }
  }
  if (!found.file) return std::nullopt;
  if (now != nullptr) found.st = *now;
  // A status given by the caller saves the stat call; a failed stat counts as a change.
  if ((now != nullptr || ::stat(name.c_str(), &found.st) == 0) && SameContent(found.st, kept)) return found;
  // Changed or gone: the descriptor goes now rather than holding on to a removed file.
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    // Another thread may have kept a newer file under this name meanwhile, so only the entry
    // holding the file just checked is cleared.
    if (e.name == name && e.file == found.file) {
      e.name.clear();
      e.file.reset();
    }
  }
  return std::nullopt;
}

void KeptFiles::Keep(const std::string& name, std::shared_ptr<File> file, const struct stat& st) {
  // Beyond switching the store off, this keeps the eviction below from indexing an empty table and
  // dividing by zero.
  if (capacity_ == 0) return;
  std::shared_ptr<File> old;  // closed outside the lock
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (e.name == name || !e.file) {  // the same name, or a place given up
      old = std::move(e.file);
      e = Entry{name, st, std::move(file)};
      return;
    }
  }
  if (entries_.size() < capacity_) {
    entries_.push_back(Entry{name, st, std::move(file)});
    return;
  }
  // Places are evicted in turn: with a capacity of 3 the order is 0, 1, 2, 0.
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % capacity_;
  old = std::move(e.file);
  e = Entry{name, st, std::move(file)};
}

bool SameDirectory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool DirectorySettled(const struct stat& dir) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // Whole seconds are compared: a change in second 100 counts as settled from second 102, and a
  // time in the future does not.
  return now.tv_sec - dir.st_mtim.tv_sec >= 2;
}

std::optional<unsigned> KeptFiles::KnownSiblings(const std::string& name, const struct stat& dir) {
  std::lock_guard lock(mu_);
  for (const auto& s : siblings_) {
    if (s.name == name) {
      // A result of 0 means known to have no siblings, unlike nullopt, which means the caller must
      // look.
      if (SameDirectory(s.dir, dir)) return s.present;
      break;
    }
  }
  return std::nullopt;
}

void KeptFiles::KeepSiblings(const std::string& name, const struct stat& dir, unsigned present) {
  if (capacity_ == 0 || !DirectorySettled(dir)) return;
  std::lock_guard lock(mu_);
  for (auto& s : siblings_) {
    // Updating in place keeps names unique here, which lets KnownSiblings stop at the first match.
    if (s.name == name) {
      s.dir = dir;
      s.present = present;
      return;
    }
  }
  if (siblings_.size() < capacity_) {
    siblings_.push_back(SiblingSet{name, dir, present});
    return;
  }
  siblings_[nextSiblings_] = SiblingSet{name, dir, present};
  nextSiblings_ = (nextSiblings_ + 1) % capacity_;
}

}  // namespace platform::http
