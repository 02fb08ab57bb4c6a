#pragma once
#include <ctime>
#include <string>

#include "platform/http/Handler.hpp"

namespace app {

// The handler of "/": prints the request's header fields, adds a fresh visitor cookie and serves the
// files under the web root; a path that names nothing there gets the entry page, served by `fs` as "/".
platform::http::Handler rootHandler(std::string VQ_WEB_ROOT, platform::http::Handler fs);

// The visitor cookie field value for the given moment: "_a=<value>; Expires=<moment + 72 h>".
std::string VisitorCookie(const std::string& value, std::time_t now);

}  // namespace app
