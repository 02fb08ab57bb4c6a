#include "platform/http/RootIndex.hpp"

namespace platform::http {

namespace {

// The same file with the same access: a change of content, mode, owner, links or access control
// list moves the change time.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool SameContent(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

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
  if (kept_ == kept) kept_.reset();
  return std::nullopt;
}

void RootIndex::Keep(const struct stat& rootSt, std::shared_ptr<File> file, const struct stat& pageSt) {
  auto kept = std::make_shared<const Kept>(Kept{rootSt, pageSt, std::move(file)});
  std::lock_guard lock(mu_);
  kept_ = std::move(kept);
}

}  // namespace platform::http
