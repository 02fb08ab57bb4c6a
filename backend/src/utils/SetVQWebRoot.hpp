#pragma once
#include <string>
#include <utility>

#include "platform/Error.hpp"

namespace utils {
// The web root: the value of VQ_WEB_ROOT when set (even empty, used unchanged). Otherwise prints
// "Not set web folder" and the "System: " line and returns the user's home directory + "/www/".
// The error is present when the home directory cannot be found.
std::pair<std::string, platform::Error> SetVQWebRoot();

// The home directory of the user with the given id: the first entry of the password file with that
// user id; failing that, HOME when USER and HOME are both set and not empty.
std::pair<std::string, platform::Error> HomeDirectory(const std::string& passwdPath, unsigned uid);
}  // namespace utils
