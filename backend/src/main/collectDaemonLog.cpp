#include "main/collectDaemonLog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "main/BuildInfo.hpp"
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

std::optional<std::vector<customTypes::LogStruct>> collectDaemonLog() { return collectDaemonLog(DaemonLogPath); }

std::optional<std::vector<customTypes::LogStruct>> collectDaemonLog(const std::string& path) {
  utils::LineScanner scanner(path);
  std::vector<customTypes::LogStruct> entries;
  std::size_t count = 0;
  std::string_view line;
  for (; scanner.Next(line); ++count) {
    // The position is held in 32 bits, wrapping as such a conversion does.
    if (auto entry = DaemonLogEntry(line, static_cast<std::int32_t>(count))) entries.push_back(std::move(*entry));
  }
  if (const auto& err = scanner.Err()) platform::console::Println({"error ReadLines: ", *err});
  if (count == 0) return std::nullopt;
  return entries;
}

boost::asio::awaitable<std::optional<std::vector<customTypes::LogStruct>>> collectDaemonLogAsync() {
  // Never destroyed: a read still running at process exit must not hold the exit up.
  static auto* pool = new boost::asio::thread_pool(2);
  // The spawned work completes through the awaiting coroutine's own executor.
  co_return co_await boost::asio::co_spawn(
      pool->get_executor(),
      []() -> boost::asio::awaitable<std::optional<std::vector<customTypes::LogStruct>>> {
        co_return collectDaemonLog();
      },
      boost::asio::use_awaitable);
}

}  // namespace app
