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

// The same handler, declining the paths that name nothing under the root ("no such file or
// directory"): it writes nothing for them and `next` answers. Any other failure to look the name up
// (a path that runs through a file, a directory that may not be searched, a name too long) ends the
// request with a platform::text::TracedError "stat NAME: reason" and no answer; NAME is the root as
// given and the cleaned path joined with exactly one "/".
Handler FileServer(std::string root, Handler next);

}  // namespace platform::http
