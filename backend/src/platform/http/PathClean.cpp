/*
 * Rewrites slash-separated paths purely as text. PathClean copies elements into a new string and
 * takes them back on "..", while PathBase and PathExt slice their argument without copying.
 * RootedPath cleans its root once at construction, and Join then only has to concatenate a request
 * path that PathClean has already processed.
 */
#include "platform/http/PathClean.hpp"

namespace platform::http {

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;       // next byte of `path` to read
  size_t dotdot = 0;  // length of `out` that ".." may not remove
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Removes the last element and the separator before it: "/a/b" becomes "/a", while "/a"
        // stops at "/" because dotdot is 1 there.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." can't be removed by a later one: "a/../../b" first empties `out`, then keeps
        // "..", and ends as "../b".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      size_t e = path.find('/', r);
      if (e == std::string_view::npos) e = n;
      out.append(path.substr(r, e - r));
      r = e;
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string_view PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return path;
}

std::string_view PathExt(std::string_view path) {
  // The scan ends at the last slash, so "a.b/c" has no extension; "a.tar.gz" gives ".gz".
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';) {
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

RootedPath::RootedPath(std::string_view root) : root_(PathClean(root.empty() ? std::string_view(".") : root)) {}

std::string RootedPath::Join(std::string_view cleaned) const {
  // `cleaned` is rooted and clean, the root is clean: plain concatenation stays clean except at
  // the two roots that end in a separator of their own.
  if (cleaned == "/") return root_;
  // Without its leading slash the name stays relative to the working directory: "/a/b" becomes
  // "a/b".
  if (root_ == ".") return std::string(cleaned.substr(1));
  if (root_ == "/") return std::string(cleaned);
  std::string out;
  out.reserve(root_.size() + cleaned.size());
  out.append(root_);
  out.append(cleaned);
  return out;
}

}  // namespace platform::http
