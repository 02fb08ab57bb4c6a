#include "platform/http/RootIndex.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "../common/HandlerHarness.hpp"
#include "platform/http/KeptFiles.hpp"

namespace http = platform::http;
namespace fs = std::filesystem;

namespace {

class RootIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Put("index.html", "entry");
    // The root's last change a while back, as on a deployed server.
    fs::last_write_time(root(), fs::file_time_type::clock::now() - std::chrono::seconds(10));
  }

  std::string root() const { return tree_.path().string(); }

  // Keeps the page as the file handler does after opening it from the root.
  void KeepPage(http::RootIndex& index) const {
    struct stat rootSt {}, pageSt {};
    ASSERT_EQ(::stat(root().c_str(), &rootSt), 0);
    int fd = ::open((root() + "/index.html").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &pageSt), 0);
    index.Keep(rootSt, std::make_shared<http::File>(fd), pageSt);
  }

  testing_support::TempTree tree_{"rootindex"};
};

// A root status handed over stands in for the lookup of the one request it was looked up for, on
// the root it names, and only while it is held.
TEST_F(RootIndexTest, AHandedStatusServesOnlyItsOwnRequestOnItsOwnRoot) {
  http::RootIndex index(root());
  http::Request mine, other;
  struct stat stale {};
  ASSERT_EQ(::stat(root().c_str(), &stale), 0);
  stale.st_ino += 1;  // a root other than the one kept: a page found through it would be wrong

  KeepPage(index);
  {
    const std::string elsewhere = root() + "/elsewhere";
    http::RootIndex::HandOver handOver(elsewhere, stale, mine);
    EXPECT_TRUE(index.Find(mine)) << "a status of another root is not this root's";
  }
  {
    http::RootIndex::HandOver handOver(index.rootName(), stale, mine);
    EXPECT_TRUE(index.Find(other)) << "another request looks the root up itself";
    EXPECT_FALSE(index.Find(mine)) << "the request it was handed for takes it";
    KeepPage(index);
    EXPECT_TRUE(index.Find(mine)) << "taken once: the next lookup is the request's own";
  }
  KeepPage(index);
  {
    http::RootIndex::HandOver handOver(index.rootName(), stale, mine);
  }
  EXPECT_TRUE(index.Find(mine)) << "no longer held";
}

// A first element kept as absent stays so only while the root shows the same status, and is kept
// only when nothing, not even a dangling link, has its name.
TEST_F(RootIndexTest, AbsenceIsKeptOnlyForAnUnchangedSettledRoot) {
  http::RootIndex index(root());
  fs::create_symlink(root() + "/nowhere", root() + "/dangling");
  fs::last_write_time(root(), fs::file_time_type::clock::now() - std::chrono::seconds(10));
  auto rootNow = index.LookUpRoot();
  ASSERT_TRUE(rootNow);
  index.NoteAbsence("later", root() + "/later", *rootNow);
  index.NoteAbsence("dangling", root() + "/dangling", *rootNow);
  index.NoteAbsence("index.html", root() + "/index.html", *rootNow);
  auto later = index.AbsentWhile("later");
  ASSERT_TRUE(later);
  EXPECT_TRUE(http::SameDirectory(*later, *index.LookUpRoot()));
  EXPECT_FALSE(index.AbsentWhile("dangling"));
  EXPECT_FALSE(index.AbsentWhile("index.html"));

  tree_.Put("other", "x");  // any name made moves the root's times
  EXPECT_FALSE(http::SameDirectory(*later, *index.LookUpRoot()));

  // A root changed just now is not settled: what a lookup finds in it is not kept.
  http::RootIndex fresh(root());
  auto unsettled = fresh.LookUpRoot();
  ASSERT_TRUE(unsettled);
  fresh.NoteAbsence("later", root() + "/later", *unsettled);
  EXPECT_FALSE(fresh.AbsentWhile("later"));
}

}  // namespace
