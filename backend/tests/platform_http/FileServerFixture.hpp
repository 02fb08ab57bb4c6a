/*
 * Gives a file handler test its own temporary web root and turns one request into plain values to
 * compare. SetUp fills the tree and pins a few modification times, Serve runs a newly made handler
 * over it through the shared harness, and Collect copies the outcome out of the writer. Checks
 * that would spoil the test process itself go through a forked child, which reports back a single
 * pass or fail.
 */
#pragma once
// The small web root of the file handler's tests, made fresh for each test, and how a test asks it.
#include "platform/http/FileServer.hpp"

#include "platform/MemoryBudget.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../common/HandlerHarness.hpp"
#include "platform/http/Conditional.hpp"

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace file_server_testing {

// The s suffix gives the string its full 16 bytes; converted from a plain char pointer it would
// end at the first zero byte, right after the eight-byte signature.
const std::string kPng = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;
const std::string kCss = "body { color: red; }\n";
constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Holds copies, so a test can look at them after Serve has returned and its writer is gone.
struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

// A small web root made fresh for each test.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("x.css", kCss);
    Put("image", kPng);
    Put("notes", "just some words\n");
    Put("empty.txt", "");
    Put("digits.txt", "0123456789");
    Put("sub/a.txt", "a");
    Put("sub/b dir/inner", "i");
    Put("sub/we<ird>&'\"name", "w");
    Put("sub/c:colon", "c");
    Put("sub/q?#%", "q");
    Put("site/index.html", "<p>site</p>");
    Put("index.html", "<p>home</p>");
    fs::create_symlink("x.css", root_ / "link.css");
    fs::create_symlink("sub", root_ / "linkdir");
    fs::create_directory(root_ / "idxdir");
    fs::create_directory(root_ / "idxdir/index.html");
    // Must come after the Put calls: adding an entry to a directory renews its modification time,
    // so sub would lose kMtime if touched earlier.
    for (const char* f : {"x.css", "image", "digits.txt", "sub", "index.html"}) Touch(f, kMtime);
  }
  void Put(const std::string& rel, const std::string& content) { tree_.Put(rel, content); }
  void Touch(const std::string& rel, std::int64_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ / rel).c_str(), ts, 0), 0) << rel;
  }

  // An empty root argument selects the fixture's tree, so a test of FileServer("") has to build
  // its own request.
  Answer Serve(const std::string& method, const std::string& path,
               std::initializer_list<std::pair<const char*, std::string>> fields = {}, const std::string& query = "",
               const std::string& root = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    for (const auto& [k, v] : fields) r.header.Add(k, v);
    http::ResponseWriter w;
    w.header().Add("Set-Cookie", "_a=cookie");  // set by a handler in front
    EXPECT_TRUE(testing_support::RunHandler(http::FileServer(root.empty() ? root_.string() : root), w, r));
    return Collect(w);
  }

  static Answer Collect(const http::ResponseWriter& w) {
    Answer a;
    a.status = w.status();
    a.header = w.header();
    a.body = testing_support::BodyOf(w);
    return a;
  }

  // Runs the check in a child process (for limits and identities the test itself must keep).
  static void InAChild(const std::function<bool()>& check) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit skips destructors and exit handlers, so the child does not remove the tree its parent
    // still uses. An EXPECT failing inside the child does not reach the parent; the exit code
    // does.
    if (pid == 0) _exit(check() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // Declared before root_, which is initialised from it.
  testing_support::TempTree tree_{"fileserver"};
  const fs::path root_ = tree_.path();
};

}  // namespace file_server_testing
