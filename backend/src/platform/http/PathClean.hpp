#pragma once
// Lexical handling of slash-separated paths for the file handler: nothing here touches the disk.
#include <string>
#include <string_view>

namespace platform::http {

// The shortest path equal to `path` by purely lexical processing: runs of "/" become one, "."
// elements go, each ".." removes the element before it, ".." at the start of a rooted path goes
// (a rooted path never climbs above "/"), a trailing "/" goes. An empty result is ".".
std::string PathClean(std::string_view path);

// The last element of `path`, trailing slashes ignored: "" gives ".", a path of slashes gives "/".
std::string_view PathBase(std::string_view path);

// The extension of the last element: from its last "." to the end, or "" when it has none.
std::string_view PathExt(std::string_view path);

// The file system name under `root` for a request path: the path is rooted, cleaned and appended to
// the cleaned root ("" stands for the working directory "."), so that no request path can name
// anything above the root.
class RootedPath {
 public:
  explicit RootedPath(std::string_view root);
  const std::string& root() const { return root_; }
  // `cleaned` must be the result of PathClean on a rooted path.
  std::string Join(std::string_view cleaned) const;

 private:
  std::string root_;  // cleaned
};

}  // namespace platform::http
