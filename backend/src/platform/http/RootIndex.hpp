#pragma once
// The root directory's index page, kept open between requests for "/": the page that every client
// route of a single-page app falls back to. A request checks with one status lookup each that the
// root and the page are still the very ones that were opened (same file, mode, owner and change
// time), which is what makes the open that it saves certain to succeed again on the same file; any
// difference, or a failed lookup, drops the kept page and the request takes the ordinary way.
//
// It also keeps the first elements of client routes that the root did not hold: while the root
// shows the same status (same directory, same modification and change time), it still holds the
// same names, so a path whose first element was absent still names nothing, and the route is known
// without a lookup of its own. Only names looked up in a root whose last change was old enough are
// kept (see DirectorySettled), a few of them, the oldest making way for a new one.
//
// The root's status that a declined route looked up goes with the request to the handler that
// answers it (the entry page, "/" of a file handler on the same root): `HandOver` holds it in the
// loop's state for the time of that call, and the first `Find` for that same request takes it
// instead of a lookup of its own.
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Request.hpp"
#include "platform/http/ResponseWriter.hpp"

namespace platform::http {

class RootIndex {
 public:
  // `rootName`: the root directory as the file handler names it; the page is its "index.html".
  explicit RootIndex(std::string rootName);

  const std::string& rootName() const { return rootName_; }

  struct Page {
    std::shared_ptr<File> file;
    struct stat st {};      // as looked up now
    struct stat rootSt {};  // the root's, as looked up now
  };
  // The kept page when the root and the page are unchanged since it was kept; `request` is the one
  // being served, which may have the root's status handed over.
  std::optional<Page> Find(const Request& request);
  // Keeps the page just opened from the root directory with these statuses.
  void Keep(const struct stat& rootSt, std::shared_ptr<File> file, const struct stat& pageSt);

  // The root's status now, or nothing when it cannot be looked up.
  std::optional<struct stat> LookUpRoot() const;
  // The root's status under which `first`, an element directly under the root, was found absent,
  // when that is kept: while the root shows the same (SameDirectory), `first` is still absent.
  std::optional<struct stat> AbsentWhile(std::string_view first);
  // Looks up `firstName` (the root's element `first`, not following a final link) and keeps `first`
  // as absent when nothing has that name and the root, as `rootBefore` (looked up before), is settled.
  void NoteAbsence(std::string_view first, const std::string& firstName, const struct stat& rootBefore);

  // Holds the status of the root named `rootName`, just looked up for `request`, for the first Find
  // for that request on this loop by a RootIndex on that root, while it lives.
  class HandOver {
   public:
    HandOver(const std::string& rootName, const struct stat& st, const Request& request);
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
  };

 private:
  struct Kept {
    struct stat rootSt {};
    struct stat pageSt {};
    std::shared_ptr<File> file;
  };
  struct Absent {
    std::string first;
    struct stat rootSt {};
  };

  std::string rootName_;
  std::string pageName_;
  std::mutex mu_;
  std::shared_ptr<const Kept> kept_;
  std::vector<Absent> absent_;
  std::size_t nextAbsent_ = 0;  // the entry to make way next
};

}  // namespace platform::http
