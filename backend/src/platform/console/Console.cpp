#include "platform/console/Console.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace platform::console {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken console
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Join(std::initializer_list<std::string_view> operands) {
  std::string line;
  bool first = true;
  for (auto op : operands) {
    if (!first) line.push_back(' ');
    line.append(op);
    first = false;
  }
  return line;
}

void Println(std::initializer_list<std::string_view> operands) {
  std::string line = Join(operands);
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

std::string LogPrefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Log(std::string_view message) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

}  // namespace platform::console
