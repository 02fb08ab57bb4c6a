#pragma once
#include <string>

#include "platform/http/Handler.hpp"

namespace app {

// The handler of "/": prints the request's header fields, sends paths that name nothing under the
// web root to the entry page ("/"), adds a fresh visitor cookie, then lets `fs` answer.
platform::http::Handler rootHandler(std::string VQ_WEB_ROOT, platform::http::Handler fs);

// The visitor cookie field value for the given moment: "_a=<value>; Expires=<moment + 72 h>".
std::string VisitorCookie(const std::string& value, std::time_t now);

// The name the file handler would serve for a request path: the web root and the cleaned path
// (without its leading "/") joined with exactly one "/"; an empty web root leaves the path relative.
std::string FallbackCheckName(const std::string& webRoot, const std::string& requestPath);

}  // namespace app
