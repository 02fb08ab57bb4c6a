#include "main/collectDaemonLog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "customTypes/Json.hpp"
#include "main/BuildInfo.hpp"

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
      {"worked example", "Dec 14 09:27:01 localhost tolmad[1234]: message text",
       e("Dec 14 09:27:01", "message text")},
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
      {"date ends at the first localhost", "D myhost tolmad[1]: to localhost 4]: now", e("D myhost tolmad[1]: to", "now")},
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

  // Runs the collection and returns its result with what it printed on standard output.
  static std::pair<std::optional<Entries>, std::string> Collect(const std::string& path) {
    ::testing::internal::CaptureStdout();
    auto result = app::collectDaemonLog(path);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  fs::path dir_;
};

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
  struct Case {
    const char* name;
    std::string content;
    std::optional<Entries> entries;
    bool tooLong;
  } cases[] = {
      {"empty file: no answer", "", std::nullopt, false},
      {"no daemon lines: empty list", "a localhost kernel: x\nb\n", Entries{}, false},
      {"ids count every line", Sample, SampleEntries, false},
      {"CR LF gives the same entries", ToCrlf(Sample), SampleEntries, false},
      {"too long line: entries before it", Sample + "\n" + tooLong + "\n" + Sample, SampleEntries, true},
      {"too long first line: no answer", tooLong + "\n" + Sample, std::nullopt, true},
      {"line of 65,535 bytes taken", "a\n" + longest + "\n",
       Entries{{1, "D", 0, std::string(65535 - head.size(), 'y')}}, false},
      {"line of 65,536 bytes refused", Sample + "\n" + longest + "y\n", SampleEntries, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.content);
    auto [entries, out] = Collect(path);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(out, c.tooLong ? "error ReadLines:  read " + path + ": line too long\n" : "");
  }
}

TEST_F(CollectDaemonLogTest, MissingFilePrintsTheErrorAndGivesNoAnswer) {
  std::string path = (dir_ / "nothing" / "messages").string();
  auto [entries, out] = Collect(path);
  EXPECT_EQ(entries, std::nullopt);
  EXPECT_EQ(out, "error ReadLines:  open " + path + ": no such file or directory\n");
}

// The default reads the build's log path. Here the path is a FIFO whose writer waits for a timer
// on the caller's loop (at most 3 s): the loop must stay free while the reader waits on the file, and
// the caller resumes on its own thread with the entries. Reading on the loop would make the timer
// fire only after the writer gave up waiting.
TEST(CollectDaemonLogAsync, ReadsOffTheLoopAndResumesOnIt) {
  const std::string path = app::DaemonLogPath;
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  std::atomic<bool> timerFired = false;
  std::thread writer([&] {
    for (int i = 0; i < 300 && !timerFired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, Sample.data(), Sample.size());
    ::close(fd);
  });

  boost::asio::io_context loop;
  const auto loopThread = std::this_thread::get_id();
  bool done = false;
  std::optional<Entries> result;
  boost::asio::steady_timer timer(loop, std::chrono::milliseconds(20));
  timer.async_wait([&](boost::system::error_code) { timerFired = true; });
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await app::collectDaemonLogAsync();
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        EXPECT_TRUE(timerFired) << "the loop was held while the file was read";
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  loop.run_for(std::chrono::seconds(10));
  writer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(result, SampleEntries);
  fs::remove(path);
}

}  // namespace

// The reply written while scanning equals the LogMessage written from the collected entries.
TEST(CollectDaemonLogReply, SameTextAsTheCollectedEntries) {
  fs::path dir = fs::temp_directory_path() / ("reply-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string daemon = "Dec 14 09:27:01 localhost tolmad[1234]: message <text> & \"q\"\t\xff";
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},
      {"others", "Dec 14 09:27:00 localhost kernel: boot\nDec 14 09:27:00 localhost cron[1]: run\n"},
      {"daemon", "a line\r\n" + daemon + "\r\nDec 14 localhost tolmad[]: [12xx]: tail\nno newline tolmad[9]: x"},
      {"too long", daemon + "\n" + std::string(70000, 'x') + "\n" + daemon + "\n"},
  };
  for (const auto& [name, content] : files) {
    fs::path file = dir / name;
    std::ofstream(file, std::ios::binary) << content;
    testing::internal::CaptureStdout();
    auto entries = app::collectDaemonLog(file.string());
    auto reply = app::collectDaemonLogReply("GET_VQ_LOG", file.string());
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(entries.has_value(), reply.has_value()) << name;
    if (entries) {
      customTypes::LogMessage m{"GET_VQ_LOG", std::nullopt};
      if (!entries->empty()) m.Data = *entries;
      EXPECT_EQ(*reply, customTypes::Write(m)) << name;
    }
    // Both print the same read-error line, once each.
    size_t half = printed.size() / 2;
    EXPECT_EQ(printed.substr(0, half), printed.substr(half)) << name;
  }
  testing::internal::CaptureStdout();
  auto missing = app::collectDaemonLogReply("GET_VQ_LOG", (dir / "missing").string());
  EXPECT_FALSE(missing.has_value());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("error ReadLines:  open "), std::string::npos);
  fs::remove_all(dir);
}
