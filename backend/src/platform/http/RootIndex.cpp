#include "platform/http/RootIndex.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/LoopState.hpp"
#include "platform/http/KeptFiles.hpp"

namespace platform::http {

namespace {

// First elements of client routes kept as absent, per root.
constexpr std::size_t kAbsentNames = 32;

// The root status handed over on this loop, with the root's name and the request it was looked up
// for; null when none is. Kept in the loop's state: a request is served on one loop from its head to
// its answer.
struct Handed {
  const std::string* rootName = nullptr;
  const Request* request = nullptr;
  struct stat st {};
};

Handed& HandedHere() { return LoopState::Current().Part<Handed>(); }

}  // namespace

RootIndex::HandOver::HandOver(const std::string& rootName, const struct stat& st, const Request& request) {
  Handed& handed = HandedHere();
  handed.rootName = &rootName;
  handed.request = &request;
  handed.st = st;
}

RootIndex::HandOver::~HandOver() {
  try {
    if (LoopState* state = LoopState::CurrentIfAny()) state->Part<Handed>().rootName = nullptr;
  } catch (...) {  // no memory for a state on another thread than the one handed over on: nothing to take back
  }
}

RootIndex::RootIndex(std::string rootName) : rootName_(std::move(rootName)) {
  pageName_ = rootName_ == "/" ? "/index.html" : rootName_ + "/index.html";
}

std::optional<struct stat> RootIndex::LookUpRoot() const {
  struct stat st {};
  if (::stat(rootName_.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<RootIndex::Page> RootIndex::Find(const Request& request) {
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  // A status handed over is taken once, whether the page is kept or not.
  Page page;
  bool haveRoot = false;
  Handed& handed = HandedHere();
  if (handed.rootName != nullptr && handed.request == &request && *handed.rootName == rootName_) {
    page.rootSt = handed.st;
    handed.rootName = nullptr;
    haveRoot = true;
  }
  if (!kept) return std::nullopt;
  if (!haveRoot) haveRoot = ::stat(rootName_.c_str(), &page.rootSt) == 0;
  if (haveRoot && SameFile(page.rootSt, kept->rootSt) && ::stat(pageName_.c_str(), &page.st) == 0 &&
      SameContent(page.st, kept->pageSt)) {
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

std::optional<struct stat> RootIndex::AbsentWhile(std::string_view first) {
  std::lock_guard lock(mu_);
  for (const auto& a : absent_) {
    if (a.first == first) return a.rootSt;
  }
  return std::nullopt;
}

void RootIndex::NoteAbsence(std::string_view first, const std::string& firstName, const struct stat& rootBefore) {
  if (!DirectorySettled(rootBefore)) return;
  struct stat st {};
  if (::fstatat(AT_FDCWD, firstName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  std::lock_guard lock(mu_);
  for (auto& a : absent_) {
    if (a.first == first) {
      a.rootSt = rootBefore;
      return;
    }
  }
  if (absent_.size() < kAbsentNames) {
    absent_.push_back(Absent{std::string(first), rootBefore});
    return;
  }
  absent_[nextAbsent_] = Absent{std::string(first), rootBefore};
  nextAbsent_ = (nextAbsent_ + 1) % kAbsentNames;
}

}  // namespace platform::http
