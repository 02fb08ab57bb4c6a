#include "main/collectDaemonLog.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "customTypes/Json.hpp"
#include "main/BuildInfo.hpp"
#include "platform/MemoryBudget.hpp"
#include "platform/console/Console.hpp"

namespace customTypes {
// Found by argument lookup for the comparisons and messages of the tests below.
bool operator==(const LogStruct& a, const LogStruct& b) {
  return a.Id == b.Id && a.Date == b.Date && a.Type == b.Type && a.Text == b.Text;
}
void PrintTo(const LogStruct& e, std::ostream* os) {
  *os << "{" << e.Id << ", \"" << e.Date << "\", " << int(e.Type) << ", \"" << e.Text << "\"}";
}
}  // namespace customTypes

namespace {

namespace fs = std::filesystem;
using customTypes::LogStruct;
using Entries = std::vector<LogStruct>;

struct EntryCase {
  const char* name;
  std::string line;
  std::optional<LogStruct> entry;  // with Id 5
};

TEST(DaemonLogEntry, TakesDaemonLinesAndSplitsDateAndText) {
  auto e = [](std::string date, std::string text) { return LogStruct{5, std::move(date), 0, std::move(text)}; };
  const EntryCase cases[] = {
      {"worked example", "Dec 14 09:27:01 localhost tolmad[1234]: message text", e("Dec 14 09:27:01", "message text")},
      {"another program", "Dec 14 09:27:01 localhost systemd[1]: Started x.", std::nullopt},
      {"no blank before the name", "Dec 14 09:27:01 localhost xtolmad[1]: a", std::nullopt},
      {"name without bracket", "Dec 14 09:27:01 localhost tolmad: a", std::nullopt},
      {"name at the very start after a blank", " tolmad[1]: a", e("", "a")},
      {"x between digit and bracket", "D localhost tolmad[12xx]: hello", e("D", "hello")},
      {"x without digit", "D localhost tolmad[x]: hello", e("D", "")},
      {"no digits: empty text", "D localhost tolmad[]: hello", e("D", "")},
      {"no digits, later match", "D localhost tolmad[]: a 7]: b  c", e("D", "b  c")},
      {"leftmost match wins", "D localhost tolmad[1]: a 2]: b", e("D", "a 2]: b")},
      {"digit-x-digit", "D localhost tolmad[1x2]: t", e("D", "t")},
      {"x run broken by a digit", "D localhost tolmad[1x2x]: t", e("D", "t")},
      {"bracket without colon, later match", "D localhost tolmad[1] 2]:t", e("D", "t")},
      {"leading blanks removed", "D localhost tolmad[1]:   two", e("D", "two")},
      {"tab kept, trailing blanks kept", "D localhost tolmad[1]: \tx  ", e("D", "\tx  ")},
      {"only blanks after the tag", "D localhost tolmad[1]:   ", e("D", "")},
      {"another program mentioning the daemon", "D localhost sshd[9]: kill tolmad[3]", e("D", "kill tolmad[3]")},
      {"date ends at the first localhost", "D myhost tolmad[1]: to localhost 4]: now",
       e("D myhost tolmad[1]: to", "now")},
      {"match only searched from localhost on", "D 1]: localhost tolmad[]: x", e("D 1]:", "")},
      {"no localhost: empty date, whole line searched", "Dec 14 09:27:01 box tolmad[77]: up", e("", "up")},
      {"no localhost and no match", "box tolmad[]: up", e("", "")},
      {"non-ASCII digit is no digit", "D localhost tolmad[\xd9\xa3]: t", e("D", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::DaemonLogEntry(c.line, 5), c.entry);
  }
}

class CollectDaemonLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("daemonlog-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& content) {
    std::string path = (dir_ / "messages").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs the collection and returns its reply with what it printed on standard output.
  static std::pair<std::optional<std::string>, std::string> Collect(const std::string& path) {
    ::testing::internal::CaptureStdout();
    auto result = app::collectDaemonLogReply("GET_VQ_LOG", path);
    platform::console::Drain();  // the lines go out on the console writer's thread
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  fs::path dir_;
};

// The reply that holds these entries (none: "data" null).
std::string ReplyOf(const Entries& entries) {
  customTypes::LogMessageWriter w("GET_VQ_LOG");
  for (const LogStruct& e : entries) w.Add(e);
  return std::move(w).Finish();
}

const std::string Sample =
    "Dec 14 09:27:00 localhost kernel: boot\n"
    "Dec 14 09:27:00 localhost systemd[1]: Starting\n"
    "Dec 14 09:27:01 localhost tolmad[1234]: first\n"
    "\n"
    "Dec 14 09:27:02 localhost tolmad[1234]:  second\n"
    "Dec 14 09:27:03 localhost dbus[5]: noise\n"
    "Dec 14 09:27:04 localhost dbus[5]: noise\n"
    "Dec 14 09:27:05 localhost tolmad[1234]: message text";  // position 7, no final line feed

const Entries SampleEntries = {
    {2, "Dec 14 09:27:01", 0, "first"},
    {4, "Dec 14 09:27:02", 0, "second"},
    {7, "Dec 14 09:27:05", 0, "message text"},
};

std::string ToCrlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(CollectDaemonLogTest, Files) {
  const std::string tooLong(65536, 'x');
  const std::string head = "D localhost tolmad[1]: ";
  const std::string longest = head + std::string(65535 - head.size(), 'y');  // the longest line read
  const std::string escaped = "Dec 14 09:27:01 localhost tolmad[1234]: message <text> & \"q\"\t\xff";
  struct Case {
    const char* name;
    std::string content;
    std::optional<Entries> entries;
    bool tooLong;
  } cases[] = {
      {"empty file: no answer", "", std::nullopt, false},
      {"no daemon lines: data null", "a localhost kernel: x\nb\n", Entries{}, false},
      {"ids count every line", Sample, SampleEntries, false},
      {"CR LF gives the same entries", ToCrlf(Sample), SampleEntries, false},
      {"too long line: entries before it", Sample + "\n" + tooLong + "\n" + Sample, SampleEntries, true},
      {"too long first line: no answer", tooLong + "\n" + Sample, std::nullopt, true},
      {"line of 65,535 bytes taken", "a\n" + longest + "\n",
       Entries{{1, "D", 0, std::string(65535 - head.size(), 'y')}}, false},
      {"line of 65,536 bytes refused", Sample + "\n" + longest + "y\n", SampleEntries, true},
      {"texts escaped as JSON", "x\r\n" + escaped + "\r\n",
       Entries{{1, "Dec 14 09:27:01", 0, "message <text> & \"q\"\t\xff"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.content);
    auto [reply, out] = Collect(path);
    EXPECT_EQ(reply, c.entries ? std::optional<std::string>(ReplyOf(*c.entries)) : std::nullopt);
    EXPECT_EQ(out, c.tooLong ? "error ReadLines:  read " + path + ": line too long\n" : "");
  }
  // Many short daemon lines: the reply outgrows the room made for it from the file's size.
  std::string many;
  Entries manyEntries;
  for (int i = 0; i < 3000; ++i) {
    many += " tolmad[\n";
    manyEntries.push_back({i, "", 0, ""});
  }
  EXPECT_EQ(Collect(Write(many)).first, ReplyOf(manyEntries));
}

TEST_F(CollectDaemonLogTest, MissingFilePrintsTheErrorAndGivesNoAnswer) {
  std::string path = (dir_ / "nothing" / "messages").string();
  auto [reply, out] = Collect(path);
  EXPECT_EQ(reply, std::nullopt);
  EXPECT_EQ(out, "error ReadLines:  open " + path + ": no such file or directory\n");
}

// A gateway loop: an io_context run on a thread of its own until its work is done.
struct Loop {
  boost::asio::io_context ioc;
  std::thread::id id;
  std::atomic<bool> requested = false;  // every request of this loop is waiting for the scan
};

// The build's log path is a FIFO here, so that the scan waits on the file until the test lets it
// go: requests from two loops (six pages) made while it runs must all get its one reply buffer,
// on their own loop threads, with the loops free meanwhile. The writer waits at most 3 s for the
// requests; a scan run on a loop would hold the loop, so it would give up waiting and the check
// that all were waiting fails. A request after the scan ended scans the file anew.
TEST(CollectDaemonLogAsync, RequestsDuringAScanShareItsReplyAndLaterOnesScanAgain) {
  const std::string path = app::DaemonLogPath;
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  Loop loops[2];
  std::vector<app::SharedLogReply> replies(6);
  std::atomic<int> wrongThread = 0;
  for (int i = 0; i < 6; ++i) {
    Loop& loop = loops[i % 2];
    boost::asio::co_spawn(
        loop.ioc,
        [&, i]() -> boost::asio::awaitable<void> {
          replies[i] = co_await app::collectDaemonLogReplyAsync("GET_VQ_LOG");
          if (std::this_thread::get_id() != loop.id) ++wrongThread;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  // Runs after each loop's three requests have started and are waiting.
  for (Loop& loop : loops) boost::asio::post(loop.ioc, [&loop] { loop.requested = true; });

  std::atomic<bool> allWaited = false;
  std::thread writer([&] {
    for (int i = 0; i < 300 && !(loops[0].requested && loops[1].requested); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    allWaited = loops[0].requested && loops[1].requested;
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, Sample.data(), Sample.size());
    ::close(fd);
  });
  std::vector<std::thread> threads;
  for (Loop& loop : loops) {
    threads.emplace_back([&loop] {
      loop.id = std::this_thread::get_id();
      loop.ioc.run_for(std::chrono::seconds(10));
    });
  }
  for (auto& t : threads) t.join();
  writer.join();
  // A second scan would wait on the FIFO for a writer: let it go, so that the test ends anyway.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);

  EXPECT_TRUE(allWaited) << "a loop was held while the file was read";
  EXPECT_EQ(wrongThread, 0);
  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(*replies[0], ReplyOf(SampleEntries));
  for (const auto& r : replies) EXPECT_EQ(r, replies[0]) << "every request shares the one reply buffer";

  // After the scan: a new scan of the file as it is now.
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << "a\nDec 14 09:28:00 localhost tolmad[9]: later\n";
  boost::asio::io_context ioc;
  app::SharedLogReply later;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { later = co_await app::collectDaemonLogReplyAsync("GET_VQ_LOG"); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(later);
  EXPECT_NE(later, replies[0]);
  EXPECT_EQ(*later, ReplyOf({{1, "Dec 14 09:28:00", 0, "later"}}));

  // A file without lines: no answer.
  std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  boost::asio::io_context ioc2;
  app::SharedLogReply none = later;
  boost::asio::co_spawn(
      ioc2, [&]() -> boost::asio::awaitable<void> { none = co_await app::collectDaemonLogReplyAsync("GET_VQ_LOG"); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc2.run_for(std::chrono::seconds(10));
  EXPECT_EQ(none, nullptr);
  fs::remove(path);
}

// Pages that ask one after another for the same unchanged log share the last reply while one of
// them holds it; a changed file, or a reply no page holds any more, is scanned anew. A reply that
// the process budget has no room for waits until room comes; one larger than the whole budget is
// no answer.
class LogReplyLater : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(path_).parent_path());
    fs::remove(path_);
    for (int i = 0; i < 200; ++i) lines_ += "Dec 14 09:27:01 localhost tolmad[1]: line " + std::to_string(i) + "\n";
    std::ofstream(path_, std::ios::binary) << lines_;
  }
  void TearDown() override { fs::remove(path_); }
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

  struct Asked {
    boost::asio::io_context ioc;
    app::SharedLogReply reply;
    bool done = false;
    explicit Asked(const std::string& path) {
      boost::asio::co_spawn(
          ioc,
          [this, path]() -> boost::asio::awaitable<void> {
            reply = co_await app::collectDaemonLogReplyAsync("GET_VQ_LOG", path);
            done = true;
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
    }
    void Run(std::chrono::milliseconds most) {
      for (auto end = std::chrono::steady_clock::now() + most; !done && std::chrono::steady_clock::now() < end;)
        ioc.run_for(std::chrono::milliseconds(10));
    }
  };
  app::SharedLogReply Ask() {
    Asked a(path_);
    a.Run(std::chrono::seconds(10));
    EXPECT_TRUE(a.done);
    return a.reply;
  }

  // A file of each test's own: tests run in processes of their own at once.
  const std::string path_ = (fs::temp_directory_path() / ("log-reply-" + std::to_string(::getpid()) + "-" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                                .string();
  std::string lines_;
};

TEST_F(LogReplyLater, SharedWhileHeldAndUnchanged) {
  // A file changed a moment ago may still change within its times' step: scanned each time.
  const app::SharedLogReply fresh = Ask();
  ASSERT_TRUE(fresh);
  EXPECT_NE(Ask(), fresh);
  Settle();
  const app::SharedLogReply first = Ask();
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("line 199"), std::string::npos);
  EXPECT_EQ(Ask(), first) << "the same unchanged log while a page holds its reply";
  std::ofstream(path_, std::ios::binary | std::ios::app) << "Dec 14 09:28:00 localhost tolmad[1]: appended\n";
  Settle();
  const app::SharedLogReply changed = Ask();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, first);
  EXPECT_NE(changed->find("appended"), std::string::npos) << "never a reply older than the file";
  // Replaced by a file of the same size: another file, scanned anew.
  fs::remove(path_);
  std::string other = lines_ + "Dec 14 09:28:00 localhost tolmad[1]: Appended\n";
  std::ofstream(path_, std::ios::binary) << other;
  const app::SharedLogReply replaced = Ask();
  EXPECT_EQ(*replaced, std::string(*changed).replace(changed->find("appended"), 1, "A"));
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->find("Appended"), std::string::npos);
}

// Whether what the process budget has drawn comes back to `drawn` within two seconds.
bool DrawnComesBackTo(std::size_t drawn) {
  for (int i = 0; i < 2000 && platform::MemoryBudget::Drawn() != drawn; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return platform::MemoryBudget::Drawn() == drawn;
}

TEST_F(LogReplyLater, WaitsForRoomInTheBudget) {
  const std::size_t drawn = platform::MemoryBudget::Drawn();
  const std::size_t saved = platform::MemoryBudget::SetCeiling(drawn + 64 * 1024);
  platform::BudgetShare others;
  ASSERT_TRUE(others.Resize(64 * 1024));  // the budget is spent
  Asked waiting(path_);
  waiting.Run(std::chrono::milliseconds(400));
  EXPECT_FALSE(waiting.done) << "no room: the page waits";
  others.Resize(0);
  waiting.Run(std::chrono::seconds(5));
  EXPECT_TRUE(waiting.done);
  ASSERT_TRUE(waiting.reply);
  EXPECT_GE(platform::MemoryBudget::Drawn(), drawn + waiting.reply->size());
  waiting.reply.reset();
  // The pool thread lets go of its own hold on the reply as its work returns, which on a loaded
  // machine may come a little after the page got it.
  EXPECT_TRUE(DrawnComesBackTo(drawn)) << platform::MemoryBudget::Drawn();
  // Larger than the whole budget: no answer, said on the console.
  platform::MemoryBudget::SetCeiling(drawn + 1024);
  EXPECT_EQ(Ask(), nullptr);
  platform::MemoryBudget::SetCeiling(saved);
  EXPECT_TRUE(DrawnComesBackTo(drawn)) << platform::MemoryBudget::Drawn();
}

}  // namespace

// Every request whose read fails prints the failure before its reply, also the one that gets the
// reply of an earlier request's scan.
TEST_F(LogReplyLater, EveryRequestPrintsTheReadFailure) {
  std::ofstream(path_, std::ios::binary | std::ios::app) << std::string(70000, 'y') << "\n";
  Settle();
  ::testing::internal::CaptureStdout();
  const app::SharedLogReply first = Ask();
  const app::SharedLogReply again = Ask();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first);
  EXPECT_EQ(again, first) << "the unchanged file's reply is shared";
  const std::string line = "error ReadLines:  read " + path_ + ": line too long\n";
  EXPECT_EQ(out, line + line);
}
