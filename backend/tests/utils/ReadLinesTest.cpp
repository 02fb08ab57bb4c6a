/*
 * Checks utils::ReadLines on real files in a temporary directory that the fixture makes before and
 * removes after each test. A test writes a file, reads it back and compares both parts of the
 * result: the lines, and an error text that is absent on success. Lines read before a failure are
 * expected to be kept. Counts of open descriptors taken around the calls show whether a file was
 * left open.
 */
#include "utils/ReadLines.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <random>

#include "utils/LineScanner.hpp"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The limit itself is already too long, and a CR before the LF counts towards it: 65535 bytes and
// LF pass, while 65535 bytes and CR LF make 65536 and fail.
constexpr std::size_t Max = utils::LineScanner::MaxLine;  // 65536

// The count includes the descriptor that the directory listing itself holds, so it is only good
// for comparing with another call.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ReadLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("readlines-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& content, const std::string& name = "messages") {
    std::string path = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the descriptor closed before the path is returned. An existing file of that name is
    // overwritten.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

struct SplitCase {
  const char* name;
  std::string content;
  Lines lines;
  bool tooLong;
};

TEST_F(ReadLinesTest, SplitsLikeTheLineRules) {
  const std::string a65535(65535, 'a'), a65534(65534, 'a'), a65536(65536, 'a');
  const SplitCase cases[] = {
      {"empty file", "", {}, false},
      {"line feeds", "a\nb\n", {"a", "b"}, false},
      {"last line without line feed", "a\nb", {"a", "b"}, false},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}, false},
      {"last line ending in CR", "a\r\nb\r", {"a", "b"}, false},
      {"lone CR inside a line stays", "a\rb\n", {"a\rb"}, false},
      {"only one CR before LF removed", "a\r\r\n", {"a\r"}, false},
      {"empty lines kept", "\n\na\n\nb", {"", "", "a", "", "b"}, false},
      {"a lone CR after the last LF is an empty line", "a\n\r", {"a", ""}, false},
      {"just CR LF", "\r\n", {""}, false},
      {"NUL and high bytes kept", std::string("x\0y\xff\n", 5), {std::string("x\0y\xff", 4)}, false},
      {"65535 bytes and LF", "a\n" + a65535 + "\nz\n", {"a", a65535, "z"}, false},
      {"65536 bytes and LF", "a\n" + a65536 + "\nz\n", {"a"}, true},
      {"65534 bytes and CR LF", a65534 + "\r\nz", {a65534, "z"}, false},
      {"65535 bytes and CR LF", "a\n" + a65535 + "\r\nz", {"a"}, true},
      {"last line of 65535 bytes", "a\n" + a65535, {"a", a65535}, false},
      {"last line of 65536 bytes", "a\n" + a65536, {"a"}, true},
      {"last line of 65534 bytes and CR", a65534 + "\r", {a65534}, false},
      {"last line of 65535 bytes and CR", "a\n" + a65535 + "\r", {"a"}, true},
      {"too long line stops the reading", "a\n" + a65536 + "\nb\n" + a65536, {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(c.content);
    int fds = OpenFds();
    auto [lines, err] = utils::ReadLines(path);
    EXPECT_EQ(lines, c.lines);
    if (c.tooLong) {
      EXPECT_EQ(err, "read " + path + ": line too long");
    } else {
      EXPECT_EQ(err, std::nullopt);
    }
    EXPECT_EQ(OpenFds(), fds) << "file left open";
  }
}

// Lines of every size up to the limit, spread over many reads, split exactly as a plain split does;
// a too-long line far into the file keeps every line before it.
TEST_F(ReadLinesTest, LongFileAcrossReads) {
  // The fixed seed gives the same file in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string content;
  Lines expected;
  const std::size_t sizes[] = {0, 1, 100, 4095, 4096, 65533, 65534, 65535};
  for (int i = 0; content.size() < 8u << 20; ++i) {
    // Every third line takes a size from the table, to hit the limits often; the others have 0 to
    // 299 bytes.
    std::size_t n = i % 3 == 0 ? sizes[rng() % std::size(sizes)] : rng() % 300;
    std::string line(n, static_cast<char>('a' + i % 26));
    // A line of 65534 bytes may still get a CR, making 65535, but one of 65535 bytes must end in a
    // plain LF or it would be too long.
    bool crlf = rng() % 2 == 0 && n < Max - 1;
    expected.push_back(line);
    content += line + (crlf ? "\r\n" : "\n");
  }
  {
    auto [lines, err] = utils::ReadLines(Write(content));
    EXPECT_EQ(err, std::nullopt);
    ASSERT_EQ(lines.size(), expected.size());
    // Compared as a bool, so that a mismatch does not print megabytes of lines.
    EXPECT_TRUE(lines == expected);
  }
  std::string path = Write(content + std::string(Max, 'q') + "\nafter\n");
  auto [lines, err] = utils::ReadLines(path);
  EXPECT_EQ(err, "read " + path + ": line too long");
  EXPECT_TRUE(lines == expected);
}

TEST_F(ReadLinesTest, FailuresNameOperationPathAndCause) {
  std::string missing = (dir_ / "missing").string();
  // Taken before both failing calls, so the one check at the end covers the two of them.
  int fds = OpenFds();
  auto [lines, err] = utils::ReadLines(missing);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(err, "open " + missing + ": no such file or directory");

  // A directory opens but cannot be read.
  auto [dirLines, dirErr] = utils::ReadLines(dir_.string());
  EXPECT_TRUE(dirLines.empty());
  EXPECT_EQ(dirErr, "read " + dir_.string() + ": is a directory");
  EXPECT_EQ(OpenFds(), fds) << "file left open";
}

}  // namespace
