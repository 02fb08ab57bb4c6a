#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.hpp"
#include "utils/LineScanner.hpp"

namespace utils {
// Reads the file line by line, without line ends (splitting rules: utils/LineScanner.hpp), calling
// onLine(std::string_view line) for each in file order; the line is valid only during the call, so
// the reader never holds more than one read buffer. The error is absent when the end of the file
// was reached; when present, the lines read before the failure have been handed over (none when
// the file could not be opened).
template <class OnLine>
platform::Error ReadLines(const std::string& path, OnLine&& onLine) {
  LineScanner scanner(path);
  std::string_view line;
  while (scanner.Next(line)) onLine(line);
  return scanner.Err();
}

// Reads the whole file into its lines, the same way; the lines read before a failure come with it.
std::pair<std::vector<std::string>, platform::Error> ReadLines(const std::string& path);
}  // namespace utils
