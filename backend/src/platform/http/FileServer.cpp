#include "platform/http/FileServer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/BlockingPool.hpp"
#include "platform/http/Conditional.hpp"
#include "platform/http/KeptFiles.hpp"
#include "platform/http/Listing.hpp"
#include "platform/http/Mime.hpp"
#include "platform/http/Precompressed.hpp"
#include "platform/http/Ranges.hpp"
#include "platform/http/RootIndex.hpp"
#include "platform/http/Router.hpp"
#include "platform/http/Sniff.hpp"
#include "platform/text/Errno.hpp"
#include "platform/text/Exception.hpp"

namespace platform::http {
namespace {

constexpr std::string_view kIndexPage = "/index.html";
// Regular files kept open per handler: a page's own set of scripts, styles and images.
constexpr std::size_t kKeptFiles = 16;

enum class OpenFailure { kNotExist, kPermission, kOther };

// An open file or directory with its status.
struct Opened {
  std::shared_ptr<File> file;
  struct stat st {};
};

// Only a name that does not exist is "not found": no such entry, or an element of the path that is
// not a directory (a path that runs through a file). Anything else that keeps a name from being
// opened (a socket, a device without a driver, no descriptor left, a loop of links) is a failure
// of the server, not a missing page.
OpenFailure ClassifyErrno(int err) {
  if (err == ENOENT || err == ENOTDIR) return OpenFailure::kNotExist;
  if (err == EACCES || err == EPERM) return OpenFailure::kPermission;
  return OpenFailure::kOther;
}

void WriteOpenFailure(ResponseWriter& w, OpenFailure f) {
  switch (f) {
    case OpenFailure::kNotExist: return Error(w, "404 page not found", 404);
    case OpenFailure::kPermission: return Error(w, "403 Forbidden", 403);
    case OpenFailure::kOther: return Error(w, "500 Internal Server Error", 500);
  }
}

// Opens without blocking on special files (a FIFO would wait for a writer).
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

enum class OpenStep { kDone, kOpenFailed, kStatFailed };

OpenStep OpenAt(int dirfd, const char* name, Opened& out, int& err) {
  int fd = ::openat(dirfd, name, kOpenFlags);
  if (fd < 0) {
    err = errno;
    return OpenStep::kOpenFailed;
  }
  out.file = std::make_shared<File>(fd);
  if (::fstat(fd, &out.st) != 0) {
    err = errno;
    out.file.reset();
    return OpenStep::kStatFailed;
  }
  return OpenStep::kDone;
}

// The index page of the directory `dir`.
std::string IndexName(const std::string& dir) {
  return dir == "/" ? std::string(kIndexPage) : dir + std::string(kIndexPage);
}

ModTime ModTimeOf(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// A 301 to a path relative to the request's own, the query carried over.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.rawQuery.empty()) {
    target.push_back('?');
    target.append(r.rawQuery);
  }
  w.header().Set("Location", target);
  w.WriteHeader(301);
}

// The content type of a file without one set beforehand: by extension, else by its first bytes.
std::string ContentTypeOf(std::string_view name, const Opened& f) {
  if (auto t = TypeByExtension(PathExt(name)); !t.empty()) return std::string(t);
  char buf[kSniffLen];
  size_t n = 0;
  while (n < sizeof buf) {
    ssize_t got = ::pread(f.file->fd(), buf + n, sizeof buf - n, static_cast<off_t>(n));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  return std::string(DetectContentType(std::string_view(buf, n)));
}

// The file's stored siblings (NAME.br, NAME.zst, NAME.gz, regular files opened like any served
// file): the one that the request's Accept-Encoding prefers is opened into `out`, and its coding
// returned. A file with any sibling gets "Vary: Accept-Encoding", the answer of the plain file too.
// Siblings opened are kept open like the files themselves, when `kept` is given. `dirSt`, when
// given, is the status of the file's directory as just looked up.
const StoredCoding* ChooseSibling(const Request& r, const std::string& path, Header& h, Opened& out, KeptFiles* kept,
                                  const struct stat* dirSt) {
  std::string sibling = path;
  unsigned present = 0;
  std::array<struct stat, kStoredCodings.size()> st{};
  // What the directory held when it last looked the same, else one lookup per coding.
  struct stat dir {};
  const std::size_t slash = path.rfind('/');
  bool haveDir = false;
  if (kept != nullptr && dirSt != nullptr) {
    dir = *dirSt;
    haveDir = true;
  } else if (kept != nullptr && slash != std::string::npos) {
    sibling.resize(slash == 0 ? 1 : slash);  // the directory's name, in the siblings' buffer
    haveDir = ::stat(sibling.c_str(), &dir) == 0;
    sibling.assign(path);  // the room stays: no new allocation
  }
  std::optional<unsigned> known = haveDir ? kept->KnownSiblings(path, dir) : std::nullopt;
  if (known) {
    present = *known;
  } else {
    for (std::size_t i = 0; i < kStoredCodings.size(); ++i) {
      sibling.resize(path.size());
      sibling.append(kStoredCodings[i].suffix);
      if (::stat(sibling.c_str(), &st[i]) == 0 && S_ISREG(st[i].st_mode)) present |= 1u << i;
    }
    if (haveDir) kept->KeepSiblings(path, dir, present);
  }
  if (present == 0) return nullptr;
  h.Add("Vary", "Accept-Encoding");
  auto chosen = ChooseStoredCoding(ParseAcceptEncoding(r.header.Values("Accept-Encoding")), present);
  if (!chosen) return nullptr;
  const StoredCoding& coding = kStoredCodings[*chosen];
  sibling.resize(path.size());
  sibling.append(coding.suffix);
  if (kept != nullptr) {
    if (auto found = known ? kept->Find(sibling) : kept->Find(sibling, st[*chosen])) {
      out = Opened{std::move(found->file), found->st};
      return &coding;
    }
  }
  int err = 0;
  // Gone or unreadable since it was seen: the plain file is sent.
  if (OpenAt(AT_FDCWD, sibling.c_str(), out, err) != OpenStep::kDone || !S_ISREG(out.st.st_mode)) {
    out = {};
    return nullptr;
  }
  if (kept != nullptr) kept->Keep(sibling, out.file, out.st);
  return &coding;
}

// A regular file or other non-directory named `path`: its bytes, or those of the stored sibling
// that the request accepts, with NAME's content type either way. `dirSt`: as for ChooseSibling.
void ServeContent(ResponseWriter& w, const Request& r, const std::string& path, const Opened& file, KeptFiles* kept,
                  const struct stat* dirSt = nullptr) {
  auto& h = w.header();
  // A coding set by an earlier handler: the body is not the file's bytes, so ranges are off.
  const bool encoded = !h.Get("Content-Encoding").empty();
  Opened sibling;
  const StoredCoding* coding = nullptr;
  if (!encoded && S_ISREG(file.st.st_mode) && !IsStoredSiblingName(PathBase(path))) {
    coding = ChooseSibling(r, path, h, sibling, kept, dirSt);
  }
  // What is sent: its validators, its length, its ranges.
  const Opened& f = coding != nullptr ? sibling : file;

  const ModTime modtime = ModTimeOf(f.st);
  SetLastModified(w, modtime);
  auto pre = EvaluatePreconditions(r.method, r.header, w.header(), modtime);
  if (pre.outcome == Precondition::kNotModified) return WriteNotModified(w);
  if (pre.outcome == Precondition::kFailed) return w.WriteHeader(412);

  std::string ctype;
  if (!h.Has("Content-Type")) {
    ctype = ContentTypeOf(PathBase(path), file);
    h.Set("Content-Type", ctype);
  } else {
    ctype = std::string(h.Get("Content-Type"));
  }

  const std::int64_t size = S_ISREG(f.st.st_mode) ? static_cast<std::int64_t>(f.st.st_size) : 0;
  ParsedRanges parsed = encoded ? ParsedRanges{} : ParseRange(pre.range, size);
  if (parsed.error == RangeError::kNoOverlap && size == 0) {
    // Clients that ask every file for a range get an empty file whole rather than a 416.
    parsed = {};
  }
  if (parsed.error != RangeError::kNone) {
    if (parsed.error == RangeError::kNoOverlap) h.Set("Content-Range", "bytes */" + std::to_string(size));
    return Error(w, RangeErrorText(parsed.error), 416);
  }
  // Range sets not worth answering part by part (too many ranges, overlapping ones, more bytes
  // than the file holds) are an attack or a confused client: the file goes out whole.
  if (SendWholeInstead(parsed, size)) parsed.ranges.clear();
  // Parts of a stored coding are sent as one whole: a multipart body would read as coded itself.
  if (coding != nullptr && parsed.ranges.size() > 1) parsed.ranges.clear();
  if (coding != nullptr) h.Set("Content-Encoding", coding->token);

  auto& ranges = parsed.ranges;
  h.Set("Accept-Ranges", "bytes");
  if (ranges.size() > 1) {
    Byteranges multipart(std::move(ranges), ctype, size, RandomBoundary());
    h.Set("Content-Type", multipart.contentType());
    h.Set("Content-Length", std::to_string(multipart.length()));
    w.WriteHeader(206);
    return w.WriteByteranges(f.file, std::move(multipart));
  }
  if (ranges.size() == 1) {
    h.Set("Content-Range", ContentRange(ranges[0], size));
    h.Set("Content-Length", std::to_string(ranges[0].length));
    w.WriteHeader(206);
    return w.WriteFile(f.file, static_cast<std::uint64_t>(ranges[0].start),
                       static_cast<std::uint64_t>(ranges[0].length));
  }
  if (!encoded) h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  w.WriteFile(f.file, 0, static_cast<std::uint64_t>(size));
}

// A directory whose listing is still to be written.
struct Listing {
  Opened dir;
  std::string name;
};

// What a file handler keeps from one request to the next.
struct Kept {
  std::shared_ptr<RootIndex> rootIndex;  // may be null
  std::shared_ptr<KeptFiles> files;      // may be null
};

// An opened file or directory at a canonical path: its content, its index page or its listing. The
// listing is left in `deferred`, to be written off the loop.
void ServeOpened(ResponseWriter& w, const Request& r, const std::string& name, const Opened& f, Listing& deferred,
                 const Kept& kept) {
  const std::string& url = r.path;
  const bool isDir = S_ISDIR(f.st.st_mode);

  // Canonical paths: a directory ends in "/", a file does not.
  if (isDir) {
    if (url.back() != '/') return LocalRedirect(w, r, std::string(PathBase(url)) + "/");
  } else if (url.back() == '/') {
    std::string_view base = PathBase(url);
    // The root itself is a file: there is no name to redirect to.
    if (base == "/" || base == ".") return Error(w, "http: attempting to traverse a non-directory", 500);
    return LocalRedirect(w, r, "../" + std::string(base));
  }

  if (!isDir) return ServeContent(w, r, name, f, kept.files.get());

  // A directory is its index page when it has one.
  Opened index;
  int err = 0;
  if (OpenAt(f.file->fd(), kIndexPage.data() + 1, index, err) == OpenStep::kDone && !S_ISDIR(index.st.st_mode)) {
    if (kept.rootIndex && name == kept.rootIndex->rootName()) kept.rootIndex->Keep(f.st, index.file, index.st);
    return ServeContent(w, r, IndexName(name), index, kept.files.get());
  }

  const ModTime modtime = ModTimeOf(f.st);
  if (CheckIfModifiedSince(r.method, r.header, modtime) == Cond::kFalse) return WriteNotModified(w);
  SetLastModified(w, modtime);
  deferred = {f, name};
}

// A handler that may decline checks, before it declines, that nothing is there under the name the
// web root (as given) and the cleaned path make, joined with exactly one "/". Something there (a
// file it may not read, a socket) gets the file handler's own answer; "no such file or directory"
// is declined; any other failure of the check (a path that runs through a file, a directory that
// may not be searched, a name too long, a loop of links) ends the request with the check's error
// and no answer at all.
enum class Check { kExists, kNothing };

std::string CheckName(const std::string& webRoot, const std::string& cleaned) {
  const std::string_view rel = std::string_view(cleaned).substr(1);
  if (webRoot.empty()) return std::string(rel);
  std::string name = webRoot;
  if (name.back() != '/') name.push_back('/');
  name.append(rel);
  return name;
}

Check CheckExistence(const std::string& webRoot, const std::string& cleaned) {
  const std::string name = CheckName(webRoot, cleaned);
  struct stat st {};
  // A NUL byte cannot be part of a file name: the check itself is refused.
  const bool hasNul = name.find('\0') != std::string::npos;
  if (!hasNul && ::stat(name.empty() ? "." : name.c_str(), &st) == 0) return Check::kExists;
  const int err = hasNul ? EINVAL : errno;
  if (err == ENOENT) return Check::kNothing;
  throw text::TracedError("stat " + name + ": " + text::ErrnoText(err));
}

enum class Served { kAnswered, kDeclined };

// The first element of a clean rooted path other than "/".
std::string_view FirstElement(std::string_view cleaned) {
  std::string_view rest = cleaned.substr(1);
  return rest.substr(0, rest.find('/'));
}

// `webRoot`: the root as given, when the handler may decline (see CheckExistence); else null.
Served Serve(const RootedPath& root, ResponseWriter& w, Request& r, const std::string* webRoot, Listing& deferred,
             const Kept& kept, std::optional<struct stat>& rootSeen) {
  const bool mayDecline = webRoot != nullptr;
  if (r.path.empty() || r.path.front() != '/') r.path.insert(0, 1, '/');
  const std::string& url = r.path;
  const std::string cleaned = PathClean(url);
  const std::string name = root.Join(cleaned);
  // A NUL byte cannot be part of a file name: such a path names nothing that could be opened.
  const bool hasNul = name.find('\0') != std::string::npos;

  // ".../index.html" is served as ".../" (relative, so that it works behind prefix removal); a
  // handler that may decline first makes sure that the name is there.
  if (url.ends_with(kIndexPage)) {
    if (webRoot && CheckExistence(*webRoot, cleaned) == Check::kNothing) return Served::kDeclined;
    LocalRedirect(w, r, "./");
    return Served::kAnswered;
  }

  if (hasNul) {
    if (webRoot) CheckExistence(*webRoot, cleaned);  // refuses the name: the request ends
    WriteOpenFailure(w, OpenFailure::kOther);
    return Served::kAnswered;
  }
  // The root's index page, when it is still the one kept open: served as below, without opening
  // the root and the page again.
  if (kept.rootIndex && url.back() == '/' && name == kept.rootIndex->rootName()) {
    if (auto page = kept.rootIndex->Find(r)) {
      ServeContent(w, r, IndexName(name), Opened{std::move(page->file), page->st}, kept.files.get(), &page->rootSt);
      return Served::kAnswered;
    }
  }
  Opened f;
  if (kept.files) {
    if (auto found = kept.files->Find(name)) {
      ServeOpened(w, r, name, Opened{std::move(found->file), found->st}, deferred, kept);
      return Served::kAnswered;
    }
  }
  // A route under a first element that the unchanged root did not hold names nothing: no lookup.
  // (A name as long as the system's limit fails for its length before any element is looked up.)
  std::string_view first;
  if (mayDecline && kept.rootIndex && cleaned != "/" && name.size() < PATH_MAX) {
    first = FirstElement(cleaned);
    if (auto absentWhile = kept.rootIndex->AbsentWhile(first)) {
      rootSeen = kept.rootIndex->LookUpRoot();
      if (rootSeen && SameDirectory(*absentWhile, *rootSeen)) return Served::kDeclined;
    }
  }
  int err = 0;
  switch (OpenAt(AT_FDCWD, name.c_str(), f, err)) {
    case OpenStep::kDone:
      if (kept.files && S_ISREG(f.st.st_mode)) kept.files->Keep(name, f.file, f.st);
      break;
    case OpenStep::kOpenFailed:
      if (mayDecline && err == ENOENT) {
        // The root's status, looked up before the first element is: what the element's absence is
        // kept under, and what the entry page's handler is handed.
        if (!first.empty() && !rootSeen) rootSeen = kept.rootIndex->LookUpRoot();
        if (rootSeen) kept.rootIndex->NoteAbsence(first, root.Join(cleaned.substr(0, 1 + first.size())), *rootSeen);
        return Served::kDeclined;
      }
      // Any other failure is looked at again as the check does: nothing there is declined after all,
      // something there gets the file handler's answer, a failed check ends the request.
      if (mayDecline && CheckExistence(*webRoot, cleaned) == Check::kNothing) return Served::kDeclined;
      WriteOpenFailure(w, ClassifyErrno(err));
      return Served::kAnswered;
    case OpenStep::kStatFailed: WriteOpenFailure(w, ClassifyErrno(err)); return Served::kAnswered;
  }
  ServeOpened(w, r, name, f, deferred, kept);
  return Served::kAnswered;
}

// Opens and stats stay on the loop (a fraction of a millisecond even with a cold cache); reading and
// sorting a directory's entries can take tens of milliseconds for a large one, so that runs on the
// blocking pool while the loop serves its other connections.
boost::asio::awaitable<void> ServeAsync(std::shared_ptr<const RootedPath> root, std::shared_ptr<const Handler> next,
                                        std::shared_ptr<const std::string> webRoot, Kept kept, ResponseWriter& w,
                                        Request& r) {
  Listing listing;
  std::optional<struct stat> rootSeen;
  if (Serve(*root, w, r, webRoot.get(), listing, kept, rootSeen) == Served::kDeclined) {
    if (!rootSeen) {
      co_await (*next)(w, r);
      co_return;
    }
    // The root's status goes with the request to the handler that answers it.
    RootIndex::HandOver handOver(kept.rootIndex->rootName(), *rootSeen, r);
    co_await (*next)(w, r);
    co_return;
  }
  if (!listing.dir.file) co_return;
  co_await boost::asio::co_spawn(
      BlockingPool(),
      [&w, &listing]() -> boost::asio::awaitable<void> {
        ListDirectory(w, *listing.dir.file, listing.name);
        co_return;
      },
      boost::asio::use_awaitable);
}

}  // namespace

Handler FileServer(std::string root) {
  auto rooted = std::make_shared<const RootedPath>(root);
  Kept kept{std::make_shared<RootIndex>(rooted->root()), std::make_shared<KeptFiles>(kKeptFiles)};
  return [rooted, kept](ResponseWriter& w, Request& r) { return ServeAsync(rooted, nullptr, nullptr, kept, w, r); };
}

Handler FileServer(std::string root, Handler next) {
  auto rooted = std::make_shared<const RootedPath>(root);
  auto then = std::make_shared<const Handler>(std::move(next));
  auto webRoot = std::make_shared<const std::string>(std::move(root));
  Kept kept{std::make_shared<RootIndex>(rooted->root()), std::make_shared<KeptFiles>(kKeptFiles)};
  return [rooted, then, webRoot, kept](ResponseWriter& w, Request& r) {
    return ServeAsync(rooted, then, webRoot, kept, w, r);
  };
}

}  // namespace platform::http
