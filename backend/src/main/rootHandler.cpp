#include "main/rootHandler.hpp"

#include <ctime>

#include "main/MaskedFields.hpp"
#include "platform/console/Console.hpp"
#include "platform/http/DateCache.hpp"
#include "platform/http/FileServer.hpp"
#include "utils/CreateSecret.hpp"

namespace app {

namespace {
constexpr std::time_t kCookieLifetime = 72 * 60 * 60;
constexpr int kCookieLetters = 33;
}  // namespace

std::string VisitorCookie(const std::string& value, std::time_t now) {
  std::string field;
  field.reserve(48 + value.size());
  field.append("_a=").append(value).append("; Expires=").append(platform::http::CachedHttpDate(now + kCookieLifetime));
  return field;
}

platform::http::Handler rootHandler(std::string VQ_WEB_ROOT, platform::http::Handler fs) {
  // A path that names nothing under the web root is one of the page's own routes: the file handler
  // declines it, and `fs` answers with the entry page, the query kept.
  platform::http::Handler entryPage = [fs = std::move(fs)](platform::http::ResponseWriter& w,
                                                           platform::http::Request& r) {
    r.path.assign(1, '/');
    return fs(w, r);
  };
  platform::http::Handler files = platform::http::FileServer(std::move(VQ_WEB_ROOT), std::move(entryPage));
  return [files = std::move(files)](platform::http::ResponseWriter& w,
                                    platform::http::Request& r) -> boost::asio::awaitable<void> {
    // The line is built where it is handed over: "!!! / Header: ", a blank, the map form.
    std::string line = "!!! / Header:  ";
    platform::http::AppendMapForm(line, r.header, MaskedFields);
    co_await platform::console::PrintlnLineAsync(std::move(line));
    w.header().Add("Set-Cookie", VisitorCookie(utils::CreateSecret(kCookieLetters), std::time(nullptr)));
    co_await files(w, r);
  };
}

}  // namespace app
