/*
 * Collects a file's lines by copying each one, since the scanner reuses its buffer between lines.
 */
#include "utils/ReadLines.hpp"

namespace utils {

std::pair<std::vector<std::string>, platform::Error> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  platform::Error err = ReadLines(path, [&lines](std::string_view line) { lines.emplace_back(line); });
  return {std::move(lines), std::move(err)};
}

}  // namespace utils
