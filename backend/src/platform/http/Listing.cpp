/*
 * Reads all entries of an open directory, sorts them and only then builds and writes the page.
 * Because nothing is written before the reading has succeeded, a failure at any point can still be
 * answered with a 500.
 */
#include "platform/http/Listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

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

}  // namespace

void ListDirectory(ResponseWriter& w, const File& dir, const std::string& name) {
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  int err = 0;
  // closedir closes the descriptor it was given, so a duplicate is used and the caller's stays
  // open. The two share one read position, hence the rewind below.
  int fd = ::dup(dir.fd());
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before close, which may change errno.
    err = errno;
    if (fd >= 0) ::close(fd);
  } else {
    ::rewinddir(d);
    while (true) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        err = errno;
        break;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems do not report the type. The status is then read without following links,
      // so a link to a directory is not marked as one, just as when the type is reported.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone meanwhile
          err = errno;
          break;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(n), isDir});
    }
    ::closedir(d);
  }
  if (err != 0) {
    console::LogQueued("http: error reading directory: readdirent " + name + ": " + text::ErrnoText(err));
    return Error(w, "Error reading directory", 500);
  }
  // Sorted before the slash is added: directory "a" comes before "a.txt", whereas "a/" would come
  // after it.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string body = "<pre>\n";
  for (auto& e : entries) {
    if (e.isDir) e.name.push_back('/');
    body.append("<a href=\"");
    body.append(LinkUrl(e.name));
    body.append("\">");
    text::AppendHtmlEscaped(body, e.name);
    body.append("</a>\n");
  }
  body.append("</pre>\n");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

}  // namespace platform::http
