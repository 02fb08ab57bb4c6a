#pragma once
// The static file handler: serves the files and directory listings under a root directory, with
// redirects to canonical paths, Last-Modified and conditional requests, byte ranges and content
// types by extension or by sniffing.
#include <string>

#include "platform/http/Handler.hpp"
#include "platform/http/PathClean.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/ResponseWriter.hpp"

namespace platform::http {

// A file handler rooted at a directory (an empty root is the working directory). Request paths
// without a leading "/" get one (the handler may sit behind prefix removal). Header fields set
// before it runs stay on every answer.
Handler FileServer(std::string root);

// The same handler, declining the paths that name nothing under the root (no such file or
// directory, or a path that runs through a file): it writes nothing for them and `next` answers.
Handler FileServer(std::string root, Handler next);

}  // namespace platform::http
