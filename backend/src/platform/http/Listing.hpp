#pragma once
// A directory's listing as the file handler answers it: a "<pre>" block of one link per entry,
// sorted by name, directories with a trailing "/".
#include <string>

#include "platform/http/ResponseWriter.hpp"

namespace platform::http {

// Reads the entries of the open directory `dir` (named `name` in the logger line of a failure) and
// writes the listing into `w`; a directory that cannot be read gives a 500 answer.
void ListDirectory(ResponseWriter& w, const File& dir, const std::string& name);

}  // namespace platform::http
