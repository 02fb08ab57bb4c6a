#include "main/collectDaemonLog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "customTypes/Json.hpp"
#include "main/BuildInfo.hpp"
#include "platform/BlockingPool.hpp"
#include "platform/console/Console.hpp"
#include "utils/LineScanner.hpp"

namespace app {
namespace {

constexpr std::string_view DaemonTag = " tolmad[";
constexpr std::string_view HostMark = " localhost";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when the line holds " tolmad[" anywhere. Looks for the rarer '[' and checks what precedes
// it, which keeps the common line (one bracket) to one memchr.
bool HasDaemonTag(std::string_view line) {
  constexpr std::size_t head = DaemonTag.size() - 1;  // " tolmad" before the bracket
  const char* data = line.data();
  std::size_t pos = head;
  while (pos < line.size()) {
    const void* hit = std::memchr(data + pos, '[', line.size() - pos);
    if (!hit) return false;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (std::memcmp(data + at - head, DaemonTag.data(), head) == 0) return true;
    pos = at + 1;
  }
  return false;
}

// End of the leftmost match of the tag end "\dx*]:" in `text`, or npos. Each match ends at a "]:"
// preceded by a run of 'x' and a digit; matches cannot overlap, so the first "]:" that has them
// ends the leftmost match.
std::size_t TagEnd(std::string_view text) {
  for (std::size_t p = text.find("]:"); p != std::string_view::npos; p = text.find("]:", p + 1)) {
    std::size_t q = p;
    while (q > 0 && text[q - 1] == 'x') --q;
    if (q > 0 && IsDigit(text[q - 1])) return p + 2;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<customTypes::LogStruct> DaemonLogEntry(std::string_view line, std::int32_t id) {
  if (!HasDaemonTag(line)) return std::nullopt;
  customTypes::LogStruct entry;
  entry.Id = id;
  std::string_view rest = line;
  if (std::size_t c = line.find(HostMark); c != std::string_view::npos) {
    entry.Date.assign(line.substr(0, c));
    rest = line.substr(c);
  }
  if (std::size_t end = TagEnd(rest); end != std::string_view::npos) {
    std::string_view text = rest.substr(end);
    std::size_t first = text.find_first_not_of(' ');
    if (first != std::string_view::npos) entry.Text.assign(text.substr(first));
  }
  return entry;
}

namespace {

// Scans the file and hands each daemon entry to `take`; prints the read-error line. Returns the
// number of lines read.
template <typename Take>
std::size_t ForEachDaemonEntry(const std::string& path, Take&& take) {
  utils::LineScanner scanner(path);
  std::size_t count = 0;
  std::string_view line;
  for (; scanner.Next(line); ++count) {
    // The position is held in 32 bits, wrapping as such a conversion does.
    if (auto entry = DaemonLogEntry(line, static_cast<std::int32_t>(count))) take(std::move(*entry));
  }
  if (const auto& err = scanner.Err()) platform::console::Println({"error ReadLines: ", *err});
  return count;
}

}  // namespace

std::optional<std::vector<customTypes::LogStruct>> collectDaemonLog() { return collectDaemonLog(DaemonLogPath); }

std::optional<std::vector<customTypes::LogStruct>> collectDaemonLog(const std::string& path) {
  std::vector<customTypes::LogStruct> entries;
  std::size_t count = ForEachDaemonEntry(path, [&](customTypes::LogStruct&& e) { entries.push_back(std::move(e)); });
  if (count == 0) return std::nullopt;
  return entries;
}

std::optional<std::string> collectDaemonLogReply(const std::string& controller, const std::string& path) {
  std::string reply = customTypes::Write(customTypes::LogMessage{controller, std::nullopt});
  // "...,"data":null}" becomes "...,"data":[e1,e2,...]}" as entries arrive.
  const std::size_t nullAt = reply.size() - std::string_view("null}").size();
  bool any = false;
  std::size_t count = ForEachDaemonEntry(path, [&](customTypes::LogStruct&& e) {
    if (!any) {
      reply.resize(nullAt);
      reply.push_back('[');
      any = true;
    } else {
      reply.push_back(',');
    }
    reply += customTypes::Write(e);
  });
  if (count == 0) return std::nullopt;
  if (any) reply += "]}";
  return reply;
}

boost::asio::awaitable<std::optional<std::string>> collectDaemonLogReplyAsync(std::string controller) {
  // The work is made into its own coroutine first: no temporary holding a text may stand inside the
  // co_await expression (GCC 12 destroys such a temporary twice).
  auto work = [](std::string c) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return collectDaemonLogReply(c, DaemonLogPath);
  };
  boost::asio::awaitable<std::optional<std::string>> task = work(std::move(controller));
  co_return co_await boost::asio::co_spawn(platform::BlockingPool().get_executor(), std::move(task), boost::asio::use_awaitable);
}

boost::asio::awaitable<std::optional<std::vector<customTypes::LogStruct>>> collectDaemonLogAsync() {
  // The spawned work completes through the awaiting coroutine's own executor.
  co_return co_await boost::asio::co_spawn(
      platform::BlockingPool().get_executor(),
      []() -> boost::asio::awaitable<std::optional<std::vector<customTypes::LogStruct>>> {
        co_return collectDaemonLog();
      },
      boost::asio::use_awaitable);
}

}  // namespace app
