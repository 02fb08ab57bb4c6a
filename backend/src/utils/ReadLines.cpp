/*
 * Drains a LineScanner into owned strings, because each view it yields is valid only until the
 * next call.
 */
#include "utils/ReadLines.hpp"

#include "utils/LineScanner.hpp"

namespace utils {

std::pair<std::vector<std::string>, platform::Error> ReadLines(const std::string& path) {
  LineScanner scanner(path);
  std::vector<std::string> lines;
  std::string_view line;
  while (scanner.Next(line)) lines.emplace_back(line);
  return {std::move(lines), scanner.Err()};
}

}  // namespace utils
