#pragma once
// The daemon's lines of the system log file, as entries for the page.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "customTypes/LogStruct.hpp"

namespace app {

// Reads the log file at `path` (default: DaemonLogPath) line by line and keeps only the entries of
// the lines that hold " tolmad[", in file order. A read failure prints "error ReadLines: " and the
// error on standard output; the lines read until then are still used. No lines at all: no answer
// (std::nullopt); otherwise the entries, possibly none.
std::optional<std::vector<customTypes::LogStruct>> collectDaemonLog();
std::optional<std::vector<customTypes::LogStruct>> collectDaemonLog(const std::string& path);

// The entry of one log line at position `id`, or std::nullopt when the line is not the daemon's.
// Date: the text before the first " localhost". Text: what follows the first end of tag (a digit,
// any number of 'x', "]:") found from " localhost" on, without its leading blanks; empty when no
// end of tag is found. A line without " localhost" has an empty Date and is searched whole.
std::optional<customTypes::LogStruct> DaemonLogEntry(std::string_view line, std::int32_t id);

// The reply to a log request for `controller`, written while the file is scanned, so that only the
// reply text is ever held, never the list of entries: the same text as writing the LogMessage of
// collectDaemonLog(path) (its "data" null when no line is the daemon's). Prints the same read-error
// line; std::nullopt when the file gave no lines at all (no answer).
std::optional<std::string> collectDaemonLogReply(const std::string& controller, const std::string& path);

// The same on the blocking pool, for DaemonLogPath.
boost::asio::awaitable<std::optional<std::string>> collectDaemonLogReplyAsync(std::string controller);

// Runs collectDaemonLog() on a small pool of threads for blocking work, so that a slow disk never
// holds a loop thread, and resumes the caller on its own executor.
boost::asio::awaitable<std::optional<std::vector<customTypes::LogStruct>>> collectDaemonLogAsync();

}  // namespace app
