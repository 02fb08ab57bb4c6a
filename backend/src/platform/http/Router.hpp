#pragma once
// The path router: exact patterns ("/ws") match only their own path; a pattern ending in "/" matches
// every path below it, the longest such pattern winning; an exact match is tried first. Before
// matching, a path that is not clean is redirected (301) to its cleaned form, and a path that lacks
// only the final "/" of a subtree pattern is redirected to the pattern.
#include <string>
#include <vector>

#include "platform/http/Handler.hpp"

namespace platform::http {

class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

 private:
  const Handler* Match(const std::string& path) const;
  std::vector<std::pair<std::string, Handler>> exact_;
  std::vector<std::pair<std::string, Handler>> subtree_;  // longest first
};

// A handler that removes `prefix` from the request's path before calling `next`.
Handler StripPrefix(std::string prefix, Handler next);

// The router's own cleaning: a leading "/" added, PathClean applied, a trailing "/" kept.
std::string CleanRequestPath(std::string_view path);

// A 301-style redirect to an absolute path URL (with query), with the short HTML body for GET.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// The plain-text "404 page not found" answer.
void NotFound(ResponseWriter& w);

}  // namespace platform::http
