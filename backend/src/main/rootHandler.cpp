#include "main/rootHandler.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/console/Console.hpp"
#include "platform/http/PathClean.hpp"
#include "platform/http/Server.hpp"
#include "utils/CreateSecret.hpp"

namespace app {

namespace {
constexpr std::time_t kCookieLifetime = 72 * 60 * 60;
constexpr int kCookieLetters = 33;
// Secrets are never printed: these fields' values show as ***.
const std::vector<std::string_view> kMaskedFields = {"Authorization", "Proxy-Authorization", "Cookie"};
}  // namespace

std::string VisitorCookie(const std::string& value, std::time_t now) {
  return "_a=" + value + "; Expires=" + platform::http::HttpDate(now + kCookieLifetime);
}

std::string FallbackCheckName(const std::string& webRoot, const std::string& requestPath) {
  std::string clean = platform::http::PathClean(requestPath);  // no trailing "/", rooted
  std::string rel = (!clean.empty() && clean.front() == '/') ? clean.substr(1) : clean;
  if (rel == ".") rel.clear();
  if (webRoot.empty()) return rel;
  if (rel.empty()) return webRoot;
  if (webRoot.back() == '/') return webRoot + rel;
  return webRoot + "/" + rel;
}

platform::http::Handler rootHandler(std::string VQ_WEB_ROOT, platform::http::Handler fs) {
  return [webRoot = std::move(VQ_WEB_ROOT), fs = std::move(fs)](
             platform::http::ResponseWriter& w, platform::http::Request& r) -> boost::asio::awaitable<void> {
    platform::console::Println({"!!! / Header: ", platform::http::DefaultMapForm(r.header, kMaskedFields)});

    if (r.path != "/") {
      std::string name = FallbackCheckName(webRoot, r.path);
      struct stat st {};
      if (::stat(name.empty() ? "." : name.c_str(), &st) != 0) {
        // Nothing there (or a path that runs through a file): the page's own route, so the entry
        // page answers. Any other failure is left to the file handler's own error answer.
        if (errno == ENOENT || errno == ENOTDIR) r.path = "/";
      }
    }

    w.header().Add("Set-Cookie", VisitorCookie(utils::CreateSecret(kCookieLetters), std::time(nullptr)));
    co_await fs(w, r);
  };
}

}  // namespace app
