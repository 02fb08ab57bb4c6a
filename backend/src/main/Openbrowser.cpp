/*
 * Opens a web address in the desktop's browser by running xdg-open as a child process.
 * BrowserAddress turns a listening address into one a browser can visit, LookPath finds the
 * program, and Openbrowser spawns it and hands its pid to a detached thread that collects its
 * exit. The global cmd keeps the arguments, path and pid of the latest attempt; a failed lookup or
 * spawn is logged and leaves the earlier pid in place.
 */
#include "main/Openbrowser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "platform/console/Console.hpp"
#include "platform/text/Errno.hpp"
#include "utils/Env.hpp"

extern char** environ;

namespace app {

Command cmd;

std::pair<std::string, platform::Error> LookPath(const std::string& file, const std::string& pathList) {
  size_t start = 0;
  for (;;) {
    size_t colon = pathList.find(':', start);
    std::string dir = pathList.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // "/usr/bin::/bin" yields "/usr/bin", "." and "/bin"; an empty list is one empty entry, so
    // only "." is searched.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    struct stat st {};
    // stat follows symbolic links, and one execute bit of owner, group or others is enough.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return {candidate, std::nullopt};
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {"", "exec: \"" + file + "\": executable file not found in $PATH"};
}

std::string BrowserAddress(const std::string& listening) {
  // The last colon starts the port, so "[::1]:8080" keeps "[::1]" as its host.
  const auto colon = listening.rfind(':');
  if (colon == std::string::npos) return "http://localhost" + listening;  // no port: the listener refuses it
  const std::string_view host = std::string_view(listening).substr(0, colon);
  if (host.empty() || host == "0.0.0.0") return "http://localhost" + listening.substr(colon);
  return "http://" + listening;
}

void Openbrowser(const std::string& url) {
  cmd.args = {"xdg-open", url};
  auto [path, err] = LookPath("xdg-open", utils::LookupEnv("PATH").value_or(""));
  if (err) {
    platform::console::Log("can't open browser " + *err);
    return;
  }
  cmd.path = path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The opener starts with default signal handling, whatever the server ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without this flag the spawn ignores the signal set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // These pointers refer into cmd.args, which must stay unchanged until the spawn returns.
  for (auto& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is what gets turned into text, not errno.
  if (rc != 0) {
    platform::console::Log("can't open browser fork/exec " + cmd.path + ": " + platform::text::ErrnoText(rc));
    return;
  }
  cmd.pid = pid;
  // Never waited for on the start path, but not left behind as a zombie either.
  std::thread([pid] {
    int status = 0;
    // Only an interrupted wait is retried; other errors end the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace app
