#pragma once
// The root directory's index page, kept open between requests for "/": the page that every client
// route of a single-page app falls back to. A request checks with one status lookup each that the
// root and the page are still the very ones that were opened (same file, mode, owner and change
// time), which is what makes the open that it saves certain to succeed again on the same file; any
// difference, or a failed lookup, drops the kept page and the request takes the ordinary way.
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/ResponseWriter.hpp"

namespace platform::http {

class RootIndex {
 public:
  // `rootName`: the root directory as the file handler names it; the page is its "index.html".
  explicit RootIndex(std::string rootName);

  const std::string& rootName() const { return rootName_; }

  struct Page {
    std::shared_ptr<File> file;
    struct stat st {};  // as looked up now
  };
  // The kept page when the root and the page are unchanged since it was kept.
  std::optional<Page> Find();
  // Keeps the page just opened from the root directory with these statuses.
  void Keep(const struct stat& rootSt, std::shared_ptr<File> file, const struct stat& pageSt);

 private:
  struct Kept {
    struct stat rootSt {};
    struct stat pageSt {};
    std::shared_ptr<File> file;
  };

  std::string rootName_;
  std::string pageName_;
  std::mutex mu_;
  std::shared_ptr<const Kept> kept_;
};

}  // namespace platform::http
