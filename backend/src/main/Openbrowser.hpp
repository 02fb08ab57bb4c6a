#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

#include "platform/Error.hpp"

namespace app {

// The opener's command and, once started, its process.
struct Command {
  std::string path;               // the program as found on the search path
  std::vector<std::string> args;  // argument zero first
  pid_t pid = -1;
};
extern Command cmd;

// The first executable regular file named `file` in the directories of `pathList` (an empty entry
// means the working directory); the error text names the program when none is found.
std::pair<std::string, platform::Error> LookPath(const std::string& file, const std::string& pathList);

// Starts "xdg-open" with the address as its own process (standard streams on /dev/null, never
// waited for on the start path; reaped in the background). A failure is logged, never returned.
void Openbrowser(const std::string& url);

}  // namespace app
