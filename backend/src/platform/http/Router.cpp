/*
 * Registers handlers by pattern and picks one for each request. Handle sorts patterns into two
 * lists by their last character; Serve answers the target "*" itself, then redirects where needed,
 * and only then asks Match, so a handler is reached only with a clean path. The lists have no lock
 * and Match returns a pointer into them, so patterns must be registered before serving starts.
 */
#include "platform/http/Router.hpp"

#include <algorithm>

#include "platform/http/PathClean.hpp"
#include "platform/text/Html.hpp"
#include "platform/text/Percent.hpp"

namespace platform::http {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = PathClean(path);
  // A trailing "/" stays, except for the root itself.
  if (path.back() == '/' && np != "/") np.push_back('/');
  return np;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  // Read before the default type is set below; asked afterwards, a GET would always seem to have a
  // type and lose its body.
  bool hadType = w.header().Has("Content-Type");
  w.header().Set("Location", text::EscapeNonPrintable(url));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + text::HtmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    w.Write(body);
  }
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

void Router::Handle(std::string pattern, Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    subtree_.emplace_back(std::move(pattern), std::move(handler));
    // Longest first lets Match stop at its first hit: "/api/x" meets "/api/" before "/". Equal
    // patterns keep their order, so the one registered first wins.
    std::stable_sort(subtree_.begin(), subtree_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_.emplace_back(std::move(pattern), std::move(handler));
  }
}

const Handler* Router::Match(const std::string& path) const {
  for (const auto& [pattern, handler] : exact_) {
    if (pattern == path) return &handler;
  }
  for (const auto& [pattern, handler] : subtree_) {
    // The pattern's final "/" takes part in the comparison, so "/api/" does not match "/apix".
    if (path.compare(0, pattern.size(), pattern) == 0) return &handler;
  }
  return nullptr;
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.versionMajor == 1 && r.versionMinor >= 1) w.header().Set("Connection", "close");
    w.WriteHeader(400);
    co_return;
  }
  auto withQuery = [&](std::string url) {
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    return url;
  };
  // A path that is not clean goes to its cleaned form.
  std::string clean = CleanRequestPath(r.path);
  if (clean != r.path) {
    Redirect(w, r, withQuery(text::EscapePath(clean)), 301);
    co_return;
  }
  // A path lacking only the final "/" of a subtree pattern goes to that pattern.
  bool isExact = std::any_of(exact_.begin(), exact_.end(), [&](const auto& e) { return e.first == r.path; });
  // With both "/api" and "/api/" registered, "/api" is served as it stands; with only "/api/" it
  // is redirected there.
  if (!isExact) {
    for (const auto& [pattern, handler] : subtree_) {
      if (pattern.size() > 1 && r.path + "/" == pattern) {
        Redirect(w, r, withQuery(text::EscapePath(pattern)), 301);
        co_return;
      }
    }
  }
  const Handler* h = Match(r.path);
  if (!h) {
    NotFound(w);
    co_return;
  }
  co_await (*h)(w, r);
}

Handler Router::AsHandler() const {
  // Holds a bare pointer to this router, which must outlive the handler and its running requests.
  return [this](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> { co_await Serve(w, r); };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w,
                                                              Request& r) -> boost::asio::awaitable<void> {
    if (r.path.compare(0, prefix.size(), prefix) != 0) {
      NotFound(w);
      co_return;
    }
    // Only the copy's path is shortened; the caller's request keeps the full one.
    Request stripped = r;
    stripped.path.erase(0, prefix.size());
    co_await next(w, stripped);
  };
}

}  // namespace platform::http
