#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.hpp"

namespace utils {
// Reads the whole file into its lines, without line ends (splitting rules: utils/LineScanner.hpp).
// The error is absent when the end of the file was reached; when present, the lines read before the
// failure come with it (none when the file could not be opened).
std::pair<std::vector<std::string>, platform::Error> ReadLines(const std::string& path);
}  // namespace utils
