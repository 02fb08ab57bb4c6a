#pragma once
// The regular files a file handler served last, kept open for the next request for the same name.
// Before a kept file is used, one stat(2) of its name must show the very same file as when it was
// opened (device, inode, mode, owner, change and modification time, size): then an open would
// succeed again on that same file, and the descriptor kept stands in for it. Anything else, a
// failed lookup included, closes it and the request opens the name as usual. A few names are kept,
// the oldest making way for a new one, so that at most that many descriptors stay open.
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/ResponseWriter.hpp"

namespace platform::http {

// Whether two statuses show the same file with the same access (a change of mode, owner, links or
// access control list moves the change time), and also with the same content.
bool SameFile(const struct stat& a, const struct stat& b);
bool SameContent(const struct stat& a, const struct stat& b);

// Whether two statuses show the same directory holding the same names: a name is added to or
// removed from a directory only by a change of the directory, which moves its modification time.
bool SameDirectory(const struct stat& a, const struct stat& b);
// Whether the directory's names last changed at least two seconds back: a name added or removed
// after a lookup then gives it a later modification time than the one seen, however coarse the
// file system's clock. What a lookup found in a directory is kept only for such a directory.
bool DirectorySettled(const struct stat& dir);

class KeptFiles {
 public:
  explicit KeptFiles(std::size_t capacity) : capacity_(capacity) {}

  struct Found {
    std::shared_ptr<File> file;
    struct stat st {};  // as looked up now
  };
  // The file kept for `name` when it is still the same.
  std::optional<Found> Find(const std::string& name);
  // The same, with the status of `name` just looked up by the caller.
  std::optional<Found> Find(const std::string& name, const struct stat& now);
  // Keeps a regular file just opened under `name` with its status.
  void Keep(const std::string& name, std::shared_ptr<File> file, const struct stat& st);

  // Which of a name's stored siblings were present (a bitmask), when it was looked up while its
  // directory was `dir` as it is now. A name is added to or removed from a directory only by a
  // change of the directory, which moves its modification time, so an unchanged directory still
  // holds the same names. Looked-up sets are kept only for directories whose last change is old
  // enough that a later change cannot carry the same time (file times are coarse).
  std::optional<unsigned> KnownSiblings(const std::string& name, const struct stat& dir);
  void KeepSiblings(const std::string& name, const struct stat& dir, unsigned present);

 private:
  std::optional<Found> Lookup(const std::string& name, const struct stat* now);

  struct Entry {
    std::string name;
    struct stat st {};
    std::shared_ptr<File> file;
  };

  struct SiblingSet {
    std::string name;
    struct stat dir {};
    unsigned present = 0;
  };

  std::size_t capacity_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;  // the entry to make way next
  std::vector<SiblingSet> siblings_;
  std::size_t nextSiblings_ = 0;
};

}  // namespace platform::http
