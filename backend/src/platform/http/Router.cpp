#include "platform/http/Router.hpp"

#include <algorithm>

#include "platform/http/PathClean.hpp"

namespace platform::http {

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = PathClean(path);
  // A trailing "/" stays, except for the root itself.
  if (path.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Bytes outside printable ASCII in a Location value are percent-escaped.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80 || c <= 0x20 || c == 0x7f) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}
}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  bool hadType = w.header().Has("Content-Type");
  w.header().Set("Location", HexEscapeNonAscii(url));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    w.Write(body);
  }
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

void Router::Handle(std::string pattern, Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    subtree_.emplace_back(std::move(pattern), std::move(handler));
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
    Redirect(w, r, withQuery(EscapePath(clean)), 301);
    co_return;
  }
  // A path lacking only the final "/" of a subtree pattern goes to that pattern.
  bool isExact = std::any_of(exact_.begin(), exact_.end(), [&](const auto& e) { return e.first == r.path; });
  if (!isExact) {
    for (const auto& [pattern, handler] : subtree_) {
      if (pattern.size() > 1 && r.path + "/" == pattern) {
        Redirect(w, r, withQuery(EscapePath(pattern)), 301);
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
  return [this](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> { co_await Serve(w, r); };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w,
                                                              Request& r) -> boost::asio::awaitable<void> {
    if (r.path.compare(0, prefix.size(), prefix) != 0) {
      NotFound(w);
      co_return;
    }
    Request stripped = r;
    stripped.path.erase(0, prefix.size());
    co_await next(w, stripped);
  };
}

}  // namespace platform::http
