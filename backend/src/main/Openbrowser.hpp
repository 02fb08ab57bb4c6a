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

// The interface's address for a listening address: "http://localhost" and the port when the address
// names no host or every address (":8080", "0.0.0.0:8080"), else "http://" and the address as
// given ("127.0.0.1:8080"), which is where the listener takes connections.
std::string BrowserAddress(const std::string& listening);

// Starts "xdg-open" with the address as its own process (standard streams on /dev/null, never
// waited for on the start path; reaped in the background). A failure is logged, never returned.
void Openbrowser(const std::string& url);

}  // namespace app
