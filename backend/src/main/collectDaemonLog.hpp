#pragma once
// The daemon's lines of the system log file, as the reply to the page's log request.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "customTypes/LogStruct.hpp"

namespace app {

// The entry of one log line at position `id`, or std::nullopt when the line is not the daemon's.
// Date: the text before the first " localhost". Text: what follows the first end of tag (a digit,
// any number of 'x', "]:") found from " localhost" on, without its leading blanks; empty when no
// end of tag is found. A line without " localhost" has an empty Date and is searched whole.
std::optional<customTypes::LogStruct> DaemonLogEntry(std::string_view line, std::int32_t id);

// The reply to a log request for `controller`: the LogMessage of the entries of the lines that hold
// " tolmad[", in file order, written while the file at `path` is scanned, so that only the reply
// text is ever held, never the list of entries ("data" null when no line is the daemon's). A read
// failure prints "error ReadLines: " and the error on standard output; the lines read until then
// are still used. std::nullopt when the file gave no lines at all (no answer).
std::optional<std::string> collectDaemonLogReply(std::string_view controller, const std::string& path);

// A reply that the requests of one scan share: nullptr for no answer.
using SharedLogReply = std::shared_ptr<const std::string>;

// The reply to a log request for DaemonLogPath. The file is scanned on a small pool for blocking
// work, and the requests that arrive while a scan runs wait for it and get its one reply buffer; a
// request that arrives after a scan has ended gets that same buffer while some page still holds it
// and the file is unchanged since the scan began (same device, inode, size, modification and change
// times), else starts a new scan. So memory stays at one reply whatever the number of pages, and a
// reply is never older than the file. The reply draws its size on the process memory budget; while
// the budget has no room for it, the pages asking wait (room for about the file's size is had
// before the scan, the rest after it). The caller resumes on its own executor.
boost::asio::awaitable<SharedLogReply> collectDaemonLogReplyAsync(std::string controller);
// The same for the file at `path`.
boost::asio::awaitable<SharedLogReply> collectDaemonLogReplyAsync(std::string controller, std::string path);

}  // namespace app
