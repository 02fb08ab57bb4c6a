/*
 * Keeps one immutable snapshot behind a mutex: Keep swaps in a new one, while Find copies the
 * pointer under the lock and makes its two stat calls outside it, so a slow lookup holds up no
 * other thread.
 */
#include "platform/http/RootIndex.hpp"

#include "platform/http/KeptFiles.hpp"

namespace platform::http {

RootIndex::RootIndex(std::string rootName) : rootName_(std::move(rootName)) {
  pageName_ = rootName_ == "/" ? "/index.html" : rootName_ + "/index.html";
}

std::optional<RootIndex::Page> RootIndex::Find() {
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (!kept) return std::nullopt;
  struct stat rootSt {};
  Page page;
  if (::stat(rootName_.c_str(), &rootSt) == 0 && SameFile(rootSt, kept->rootSt) &&
      ::stat(pageName_.c_str(), &page.st) == 0 && SameContent(page.st, kept->pageSt)) {
    page.file = kept->file;
    return page;
  }
  // Changed or gone: the kept descriptor goes now rather than holding on to a removed file.
  std::lock_guard lock(mu_);
  // Keep may have stored a newer snapshot since the copy was taken; only the one that failed the
  // check is dropped.
  if (kept_ == kept) kept_.reset();
  return std::nullopt;
}

void RootIndex::Keep(const struct stat& rootSt, std::shared_ptr<File> file, const struct stat& pageSt) {
  auto kept = std::make_shared<const Kept>(Kept{rootSt, pageSt, std::move(file)});
  std::lock_guard lock(mu_);
  kept_ = std::move(kept);
}

}  // namespace platform::http
