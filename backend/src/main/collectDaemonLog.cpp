#include "main/collectDaemonLog.hpp"

#include <sys/stat.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "customTypes/Json.hpp"
#include "main/BuildInfo.hpp"
#include "platform/BlockingPool.hpp"
#include "platform/console/Console.hpp"
#include "platform/text/Ascii.hpp"
#include "platform/text/Exception.hpp"
#include "utils/LineScanner.hpp"

namespace app {
namespace {

constexpr std::string_view DaemonTag = " tolmad[";
constexpr std::string_view HostMark = " localhost";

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
    if (q > 0 && platform::text::IsDigit(text[q - 1])) return p + 2;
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

// Room for the reply: the file's size, which a reply of the daemon's lines exceeds only when most
// lines are the daemon's and short, or need much escaping. Pages of the room that are never written
// are never touched, so they cost no memory; a reply that outgrows it is grown as usual.
std::size_t ReplyRoom(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::size_t>(st.st_size) + 4096;
}

}  // namespace

std::optional<std::string> collectDaemonLogReply(std::string_view controller, const std::string& path) {
  customTypes::LogMessageWriter reply(controller, ReplyRoom(path));
  utils::LineScanner scanner(path);
  std::size_t count = 0;
  std::string_view line;
  for (; scanner.Next(line); ++count) {
    // The position is held in 32 bits, wrapping as such a conversion does.
    if (auto entry = DaemonLogEntry(line, static_cast<std::int32_t>(count))) reply.Add(*entry);
  }
  // On the blocking pool: the line is written before the reply it precedes can be sent.
  if (const auto& err = scanner.Err()) platform::console::Println({"error ReadLines: ", *err});
  if (count == 0) return std::nullopt;
  return std::move(reply).Finish();
}

namespace {

// Log scans for one file on a pool for blocking work, shared by the requests that arrive while one
// runs (per controller, though the gateway asks for one only).
class DaemonLogScans {
 public:
  DaemonLogScans(std::string path, boost::asio::any_io_executor pool)
      : path_(std::move(path)), pool_(std::move(pool)) {}

  template <typename Token>
  auto async_reply(std::string controller, Token&& token) {
    return boost::asio::async_initiate<Token, void(SharedLogReply)>(
        [this](auto handler, std::string c) { start(std::move(c), Completion(std::move(handler))); }, token,
        std::move(controller));
  }

 private:
  using Completion = boost::asio::any_completion_handler<void(SharedLogReply)>;
  // The requests waiting for one scan, each with work tracked on its own executor.
  struct Scan {
    struct Waiter {
      Completion handler;
      boost::asio::any_completion_executor work;
    };
    std::vector<Waiter> waiters;
  };
  void start(std::string controller, Completion handler);
  void run(const std::string& controller, const std::shared_ptr<Scan>& scan);

  const std::string path_;
  const boost::asio::any_io_executor pool_;
  std::mutex mutex_;                                      // guards running_ and its scans' waiters
  std::map<std::string, std::shared_ptr<Scan>> running_;  // by controller
};

void DaemonLogScans::start(std::string controller, Completion handler) {
  boost::asio::any_completion_executor work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                  boost::asio::execution::outstanding_work.tracked);
  std::lock_guard lock(mutex_);
  std::shared_ptr<Scan>& scan = running_[controller];
  const bool fresh = !scan;
  if (fresh) scan = std::make_shared<Scan>();
  scan->waiters.push_back({std::move(handler), std::move(work)});
  if (fresh) {
    boost::asio::post(pool_, [this, controller = std::move(controller), scan]() { run(controller, scan); });
  }
}

void DaemonLogScans::run(const std::string& controller, const std::shared_ptr<Scan>& scan) {
  SharedLogReply reply;
  try {
    if (auto text = collectDaemonLogReply(controller, path_))
      reply = std::make_shared<const std::string>(std::move(*text));
  } catch (...) {
    // Out of memory, most likely: the requests get no answer, the server goes on.
    platform::console::LogQueued("collectDaemonLog failed: " + platform::text::ExceptionText(std::current_exception()));
  }
  std::vector<Scan::Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    // Requests from now on start a new scan.
    running_.erase(controller);
    waiters = std::move(scan->waiters);
  }
  for (Scan::Waiter& w : waiters) {
    w.work.execute([h = std::move(w.handler), reply]() mutable { std::move(h)(reply); });
  }
}

}  // namespace

boost::asio::awaitable<SharedLogReply> collectDaemonLogReplyAsync(std::string controller) {
  static auto* scans = new DaemonLogScans(DaemonLogPath, platform::BlockingPool().get_executor());
  // The operation is made first: no temporary holding a text may stand inside the co_await
  // expression (GCC 12 destroys such a temporary twice).
  boost::asio::awaitable<SharedLogReply> reply = scans->async_reply(std::move(controller), boost::asio::use_awaitable);
  co_return co_await std::move(reply);
}

}  // namespace app
