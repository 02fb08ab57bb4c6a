#include "main/collectDaemonLog.hpp"

#include <sys/stat.h>
#include <time.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "customTypes/Json.hpp"
#include "main/BuildInfo.hpp"
#include "main/GatewayReplies.hpp"
#include "platform/MemoryBudget.hpp"
#include "platform/BlockingPool.hpp"
#include "platform/console/Console.hpp"
#include "platform/text/Ascii.hpp"
#include "platform/text/Exception.hpp"
#include "utils/ReadLines.hpp"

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

// A failed file read, on standard output. Every request whose read failed prints it, also when it
// shares another request's scan or reply; on the pool, before the request's reply can be sent.
void PrintReadError(const platform::Error& err) {
  if (err) platform::console::Println({"error ReadLines: ", *err});
}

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
  platform::Error err;
  std::optional<std::string> reply = collectDaemonLogReply(controller, path, err);
  // On the blocking pool: the line is written before the reply it precedes can be sent.
  PrintReadError(err);
  return reply;
}

std::optional<std::string> collectDaemonLogReply(std::string_view controller, const std::string& path,
                                                 platform::Error& readError) {
  customTypes::LogMessageWriter reply(controller, ReplyRoom(path));
  std::size_t count = 0;
  readError = utils::ReadLines(path, [&reply, &count](std::string_view line) {
    // The position is held in 32 bits, wrapping as such a conversion does.
    if (auto entry = DaemonLogEntry(line, static_cast<std::int32_t>(count))) reply.Add(*entry);
    ++count;
  });
  if (count == 0) return std::nullopt;
  return std::move(reply).Finish();
}

namespace {

// What tells one state of the log file from another: a reply made from the file as it stood is
// served again only while all of these are unchanged.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime = 0, ctime = 0;  // nanoseconds
  bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> KeyOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  constexpr std::int64_t kNs = 1000000000;
  return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

// A reply with its draw on the process budget, shared by the pages that get it.
struct HeldReply {
  std::string text;
  platform::BudgetShare share;
};

constexpr auto kRoomRetry = std::chrono::milliseconds(100);

// Log scans for one file on a pool for blocking work, shared by the requests that arrive while one
// runs (per controller, though the gateway asks for one only), and the last reply, shared by the
// requests that come after it while some page still holds it and the file is unchanged.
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
    platform::Error readError;  // each request it answers prints it, before its reply
  };
  struct Last {
    std::string controller;
    FileKey key;
    std::weak_ptr<const std::string> reply;
    platform::Error readError;  // the file read the same way again would fail the same way
  };
  void start(std::string controller, Completion handler);
  void run(const std::string& controller, const std::shared_ptr<Scan>& scan);
  // Once the budget has room for the reply's `room`, `then` runs on the pool; when it never can
  // (more than the whole budget), the scan ends without answer and a line says so.
  template <class F>
  void whenRoom(const std::string& controller, const std::shared_ptr<Scan>& scan,
                const std::shared_ptr<HeldReply>& held, std::size_t room, F then);
  void finish(const std::string& controller, const std::shared_ptr<Scan>& scan, const std::optional<FileKey>& key,
              SharedLogReply reply);

  const std::string path_;
  const boost::asio::any_io_executor pool_;
  std::mutex mutex_;                                      // guards running_, their waiters and last_
  std::map<std::string, std::shared_ptr<Scan>> running_;  // by controller
  Last last_;
};

void DaemonLogScans::start(std::string controller, Completion handler) {
  boost::asio::any_completion_executor work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                  boost::asio::execution::outstanding_work.tracked);
  std::unique_lock lock(mutex_);
  std::shared_ptr<Scan>& scan = running_[controller];
  if (!scan) {
    // The last reply, while a page holds it and the file is as it was when its scan began.
    SharedLogReply last = last_.controller == controller ? last_.reply.lock() : nullptr;
    if (last) {
      if (const auto key = KeyOf(path_); key && *key == last_.key) {
        running_.erase(controller);
        platform::Error readError = last_.readError;
        lock.unlock();
        // Completed from the pool, as after a scan: never inside this call.
        boost::asio::post(pool_, [w = std::move(work), h = std::move(handler), last = std::move(last),
                                  readError = std::move(readError)]() mutable {
          PrintReadError(readError);
          w.execute([h = std::move(h), last = std::move(last)]() mutable { std::move(h)(last); });
        });
        return;
      }
    }
  }
  const bool fresh = !scan;
  if (fresh) scan = std::make_shared<Scan>();
  scan->waiters.push_back({std::move(handler), std::move(work)});
  if (fresh) {
    boost::asio::post(pool_, [this, controller = std::move(controller), scan]() { run(controller, scan); });
  }
}

template <class F>
void DaemonLogScans::whenRoom(const std::string& controller, const std::shared_ptr<Scan>& scan,
                              const std::shared_ptr<HeldReply>& held, std::size_t room, F then) {
  if (DrawReplyRoom(held->share, room)) return then();
  if (room > platform::MemoryBudget::Ceiling()) {
    // It would never fit: the pages asking get no answer, and that is said.
    platform::console::LogQueued("collectDaemonLog failed: a reply of " + std::to_string(room) +
                                 " bytes is larger than the memory budget of " +
                                 std::to_string(platform::MemoryBudget::Ceiling()) + " bytes");
    return finish(controller, scan, std::nullopt, nullptr);
  }
  // The budget is spent by what others hold: the pages asking wait (and later ones join them)
  // until some of it is given back.
  auto timer = std::make_shared<boost::asio::steady_timer>(pool_, kRoomRetry);
  timer->async_wait(
      [this, timer, controller, scan, held, room, then = std::move(then)](const boost::system::error_code&) mutable {
        whenRoom(controller, scan, held, room, std::move(then));
      });
}

// Whether the file may still change without its key changing: file times have the kernel's coarse
// clock steps, so a change made within a step of the last one can keep size and times alike. A
// reply of a file changed that recently is not served again (as racy index entries are handled).
bool Settled(const FileKey& key) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::int64_t kNs = 1000000000, kStep = 50'000'000;
  return std::max(key.mtime, key.ctime) + kStep < now.tv_sec * kNs + now.tv_nsec;
}

void DaemonLogScans::run(const std::string& controller, const std::shared_ptr<Scan>& scan) {
  // Room for a reply of about the file's size is had before the scan, the rest after it.
  std::optional<FileKey> key = KeyOf(path_);
  const std::size_t room = key ? static_cast<std::size_t>(key->size) + 4096 : 0;
  if (key && !Settled(*key)) key.reset();
  auto held = std::make_shared<HeldReply>();
  whenRoom(controller, scan, held, room, [this, controller, scan, key, held] {
    bool answered = false;
    try {
      if (auto text = collectDaemonLogReply(controller, path_, scan->readError)) {
        held->text = std::move(*text);
        answered = true;
      }
    } catch (...) {
      // Out of memory, most likely: the requests get no answer, the server goes on.
      platform::console::LogQueued("collectDaemonLog failed: " +
                                   platform::text::ExceptionText(std::current_exception()));
    }
    if (!answered) return finish(controller, scan, std::nullopt, nullptr);
    whenRoom(controller, scan, held, held->text.capacity(), [this, controller, scan, key, held] {
      finish(controller, scan, key, SharedLogReply(held, &held->text));
    });
  });
}

void DaemonLogScans::finish(const std::string& controller, const std::shared_ptr<Scan>& scan,
                            const std::optional<FileKey>& key, SharedLogReply reply) {
  std::vector<Scan::Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    // Requests from now on start a new scan, or share this reply while the file stays as it was.
    running_.erase(controller);
    waiters = std::move(scan->waiters);
    if (reply && key) last_ = Last{controller, *key, reply, scan->readError};
  }
  for (Scan::Waiter& w : waiters) {
    PrintReadError(scan->readError);
    w.work.execute([h = std::move(w.handler), reply]() mutable { std::move(h)(reply); });
  }
}

}  // namespace

boost::asio::awaitable<SharedLogReply> collectDaemonLogReplyAsync(std::string controller) {
  return collectDaemonLogReplyAsync(std::move(controller), DaemonLogPath);
}

boost::asio::awaitable<SharedLogReply> collectDaemonLogReplyAsync(std::string controller, std::string path) {
  // One set of scans per file, made on first use and kept for the process (one file in service).
  static std::mutex mutex;
  static auto* scansByPath = new std::map<std::string, DaemonLogScans*>();
  DaemonLogScans* scans;
  {
    std::lock_guard lock(mutex);
    DaemonLogScans*& s = (*scansByPath)[path];
    if (!s) s = new DaemonLogScans(path, platform::BlockingPool().get_executor());
    scans = s;
  }
  // The operation is made first: no temporary holding a text may stand inside the co_await
  // expression (GCC 12 destroys such a temporary twice).
  boost::asio::awaitable<SharedLogReply> reply = scans->async_reply(std::move(controller), boost::asio::use_awaitable);
  co_return co_await std::move(reply);
}

}  // namespace app
