// The replies that dispatch builds: the merge of the backend's object with the controller and the
// error record.
#include <gtest/gtest.h>

#include "main/dispatchRequest.hpp"
#include "platform/MemoryBudget.hpp"

namespace {

// Only a key spelled exactly "controller" is replaced; "Controller" stays beside it. Keys sort by
// byte, so capitals come first, and nested objects are sorted too. A repeated key keeps its last
// value, and 1e400, too large for a double, becomes null.
TEST(Dispatch, MergeSetsControllerAndSortsKeys) {
  struct {
    const char* reply;
    const char* controller;
    const char* merged;
  } cases[] = {
      {R"({"n":1,"controller":"other"})", "abc", R"({"controller":"abc","n":1})"},
      {R"({"Controller":"x"})", "abc", R"({"Controller":"x","controller":"abc"})"},
      {R"({"CONTROLLER":1,"controller":null})", "abc", R"({"CONTROLLER":1,"controller":"abc"})"},
      {R"({"b":1,"a":{"d":2.50,"c":true}})", "c", R"({"a":{"c":true,"d":2.5},"b":1,"controller":"c"})"},
      {R"({"list":[],"t":"a<b","u":"\u00e9"})", "c",
       "{\"controller\":\"c\",\"list\":[],\"t\":\"a\\u003cb\",\"u\":\"\xC3\xA9\"}"},
      {R"({"k":1,"k":2})", "c", R"({"controller":"c","k":2})"},
      {R"({"big":1e400,"x":1})", "c", R"({"big":null,"controller":"c","x":1})"},
      {"null", "abc", R"({"controller":"abc"})"},
      {" \t null \r\n", "abc", R"({"controller":"abc"})"},
      {"", "abc", R"({"controller":"abc"})"},
      {"{}", "a\"b", R"({"controller":"a\"b"})"},
  };
  for (const auto& c : cases) {
    // New for each case, so that a reply without an object, such as "" or null, cannot show
    // members left by the case before.
    std::optional<platform::json::WrittenObject> read;
    platform::json::ReadWritten(c.reply, read);  // the error is ignored: whatever was read is used
    EXPECT_EQ(app::MergeController(read, c.controller), c.merged) << c.reply;
  }
}

// The capital "Code" under status and the small "code" under error are both part of the expected
// text.
TEST(Dispatch, BackendErrorRecord) {
  EXPECT_EQ(
      app::BackendErrorReply("abc"),
      R"({"status":{"Code":404,"info":"abc"},"error":{"code":404,"message":"not response vq","from":"webserver"}})");
}

// A merged reply is held until its page reads it: a large one draws its size on the process
// budget while it lives, and one the budget has no room for is answered with the error record; a
// small one draws nothing and is always made.
TEST(Dispatch, HeldReplyDrawsOnTheBudget) {
  const std::size_t drawn = platform::MemoryBudget::Drawn();
  const std::size_t saved = platform::MemoryBudget::SetCeiling(drawn + 64 * 1024);
  const auto reply = [](std::size_t n) {
    utils::BackEndReply r;
    platform::json::ReadWritten("{\"s\":\"" + std::string(n, 'x') + "\"}", r.object);
    return r;
  };
  struct {
    std::size_t size;
    bool spent;    // the budget is taken by others
    bool merged;   // else the error record
    bool draws;
  } cases[] = {
      {1000, false, true, false},
      {1000, true, true, false},
      {40000, false, true, true},
      {40000, true, false, false},
      {100000, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    platform::BudgetShare others;
    if (c.spent) {
      ASSERT_TRUE(others.Resize(64 * 1024));
    }
    const std::size_t before = platform::MemoryBudget::Drawn();
    utils::BackEndReply r = reply(c.size);
    {
      const std::optional<app::Reply> out = app::MergedReply(r, "abc");
      EXPECT_FALSE(r.object);
      if (c.merged) {
        ASSERT_TRUE(out);
        EXPECT_EQ(out->payload.view(), "{\"controller\":\"abc\",\"s\":\"" + std::string(c.size, 'x') + "\"}");
        EXPECT_EQ(out->label, "write failed:");
      } else {
        EXPECT_FALSE(out) << "not held: answered as a failed relay, with the error record";
      }
      EXPECT_EQ(platform::MemoryBudget::Drawn() > before, c.draws);
    }
    EXPECT_EQ(platform::MemoryBudget::Drawn(), before);
  }
  platform::MemoryBudget::SetCeiling(saved);
}

}  // namespace
