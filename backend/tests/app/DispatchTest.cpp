// The replies that dispatch builds: the merge of the backend's object with the controller and the
// error record.
#include <gtest/gtest.h>

#include "main/dispatchRequest.hpp"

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

}  // namespace
