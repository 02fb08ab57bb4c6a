#include "platform/http/Listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/MemoryBudget.hpp"
#include "platform/console/Console.hpp"
#include "platform/text/Errno.hpp"
#include "platform/text/Html.hpp"
#include "platform/text/Percent.hpp"

namespace platform::http {
namespace {

// A listing link: the name escaped as a URL path, "./" in front when its first segment holds a
// ":" (RFC 3986 section 4.2: it would read as a scheme).
std::string LinkUrl(std::string_view name) {
  if (name == "*") return "*";
  // "a:b" gets "./" in front, while "x/a:b" does not, as its colon comes after the first slash.
  std::string_view first = name.substr(0, name.find('/'));
  return (first.find(':') != std::string_view::npos ? "./" : "") + text::EscapePath(name);
}

// What the listing holds is drawn on the process budget in steps of this much.
constexpr std::size_t kDrawStep = 64 * 1024;

// Draws room for `held` bytes, rounded up to a step; false when the budget has no room.
bool DrawFor(BudgetShare& share, std::size_t held) {
  if (held <= share.size()) return true;
  return share.Resize((held / kDrawStep + 1) * kDrawStep);
}

void Refuse(ResponseWriter& w, const std::string& name) {
  console::Log("http: directory listing of " + name + ": larger than the memory left to hold it");
  Error(w, "Service Unavailable", 503);
}

}  // namespace

// Runs on the blocking pool: its logger lines are written (blocking) before the answer goes out.
void ListDirectory(ResponseWriter& w, const File& dir, const std::string& name) {
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  // The entries, the body and its copy in the answer draw on the process budget: a listing that
  // cannot be held (very many names while the budget is spent) is answered 503.
  BudgetShare share;
  std::size_t held = 0;
  bool tooLarge = false;
  int err = 0;
  int fd = ::dup(dir.fd());
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    err = errno;
    if (fd >= 0) ::close(fd);
  } else {
    ::rewinddir(d);
    while (true) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        err = errno;
        break;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone meanwhile
          err = errno;
          break;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      held += sizeof(Entry) + n.size() + 1;
      if (!DrawFor(share, held)) {
        tooLarge = true;
        break;
      }
      entries.push_back({std::string(n), isDir});
    }
    ::closedir(d);
  }
  if (err != 0) {
    console::Log("http: error reading directory: readdirent " + name + ": " + text::ErrnoText(err));
    return Error(w, "Error reading directory", 500);
  }
  if (tooLarge) return Refuse(w, name);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string body = "<pre>\n";
  for (auto& e : entries) {
    if (e.isDir) e.name.push_back('/');
    body.append("<a href=\"");
    body.append(LinkUrl(e.name));
    body.append("\">");
    text::AppendHtmlEscaped(body, e.name);
    body.append("</a>\n");
    if (!DrawFor(share, held + 2 * body.capacity())) {
      tooLarge = true;
      break;
    }
  }
  if (tooLarge) return Refuse(w, name);
  body.append("</pre>\n");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
  // The answer holds its copy of the body until it is sent.
  share.Resize(body.size());
  w.Hold(std::move(share));
}

}  // namespace platform::http
