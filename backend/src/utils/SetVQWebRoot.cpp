/*
 * Chooses the web root: an environment override wins, else it is built from the home directory of
 * the process's real user id. That directory comes from a line-by-line scan of the password file,
 * with the environment as fallback. A failed lookup is passed on as an error with an empty path.
 */
#include "utils/SetVQWebRoot.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>

#include "platform/console/Console.hpp"
#include "utils/Env.hpp"

namespace utils {

namespace {
// "name:password:uid:gid:gecos:home:shell" -> home, when uid matches.
bool MatchEntry(const std::string& line, unsigned uid, std::string& home) {
  std::string_view fields[7];
  size_t start = 0, n = 0;
  while (n < 7) {
    size_t colon = line.find(':', start);
    fields[n++] = std::string_view(line).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Six fields are enough, since the shell is not needed: "u:x:7:0:g:/h" gives n = 6 and fields[5]
  // = "/h".
  if (n < 6) return false;
  unsigned id = 0;
  auto [p, err] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), id);
  // The whole field must be a number: "10x" stops at the x and is refused, and an empty field does
  // not parse.
  if (err != std::errc() || p != fields[2].data() + fields[2].size() || id != uid) return false;
  home = std::string(fields[5]);
  return true;
}
}  // namespace

std::pair<std::string, platform::Error> HomeDirectory(const std::string& passwdPath, unsigned uid) {
  std::ifstream in(passwdPath);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string home;
    if (MatchEntry(line, uid, home)) return {home, std::nullopt};
  }
  auto user = LookupEnv("USER");
  auto home = LookupEnv("HOME");
  if (user && !user->empty() && home && !home->empty()) return {*home, std::nullopt};
  return {"", "user: unknown userid " + std::to_string(uid)};
}

std::pair<std::string, platform::Error> SetVQWebRoot() {
  if (auto v = LookupEnv("VQ_WEB_ROOT")) return {*v, std::nullopt};
  platform::console::Println({"Not set web folder"});
  platform::console::Println({"System: ", "linux"});
  auto [home, err] = HomeDirectory("/etc/passwd", static_cast<unsigned>(::getuid()));
  if (err) return {"", err};
  return {home + "/www/", std::nullopt};
}

}  // namespace utils
