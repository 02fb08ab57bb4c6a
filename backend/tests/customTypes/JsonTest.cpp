#include "customTypes/Json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace customTypes;

TEST(IncomeMessageTest, ReadsRequests) {
  const struct {
    std::string payload;
    bool error;
    IncomeMessage expected;
  } cases[] = {
      {R"({"method":"get","controller":"x","data":""})", false, {"get", "x", ""}},
      {R"({"method":"post","controller":"status/list","data":"{\"id\":1}"})",
       false,
       {"post", "status/list", "{\"id\":1}"}},
      {R"({"METHOD":"get","Controller":"x"})", false, {"get", "x", ""}},
      {R"({"Method":"get","CONTROLLER":"x","Data":"d"})", false, {"get", "x", "d"}},
      {R"({"method":"post","controller":"x","data":{"a":1}})", true, {"post", "x", ""}},
      {R"({"method":"post","controller":"x","data":[1]})", true, {"post", "x", ""}},
      {R"({"method":"get","controller":"x",})", true, {}},
      {R"(["get","x"])", true, {}},
      {"null", false, {}},
      {"", true, {}},
      {"   ", true, {}},
      {"not json", true, {}},
      {R"({"method":"get","controller":"x"} {})", true, {}},
      {R"({"method":"get","controller":"x","extra":[1,2]})", false, {"get", "x", ""}},
      {R"({"method":"get","controller":"x","extra":{"method":"post","data":[{"controller":"y"}]}})",
       false,
       {"get", "x", ""}},
      {R"({"controller":"a","controller":"b","method":"get"})", false, {"get", "b", ""}},
      {R"({"controller":"a","controller":null,"method":"get"})", false, {"get", "a", ""}},
      {R"({"method":7,"controller":"x"})", true, {"", "x", ""}},
      {R"({"method":true,"controller":"x","data":null})", true, {"", "x", ""}},
      {R"({"method":"get","controller":"\u0041\/B\u00e9"})", false, {"get", "A/B\xC3\xA9", ""}},
      {"{\"method\":\"get\",\"controller\":\"\xFF\"}", false, {"get", "\xEF\xBF\xBD", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    IncomeMessage m;
    EXPECT_EQ(Read(c.payload, m).has_value(), c.error);
    EXPECT_EQ(m.Method, c.expected.Method);
    EXPECT_EQ(m.Controller, c.expected.Controller);
    EXPECT_EQ(m.Data, c.expected.Data);
  }
}

TEST(ErrorMessageTest, WrittenExactly) {
  ErrorMessage m;
  m.Status.Code = 404;
  m.Status.Info = "abc";
  m.Error.Code = 404;
  m.Error.Message = "not response vq";
  m.Error.From = "webserver";
  EXPECT_EQ(
      Write(m),
      R"({"status":{"Code":404,"info":"abc"},"error":{"code":404,"message":"not response vq","from":"webserver"}})");
  EXPECT_EQ(Write(ErrorMessage{}), R"({"status":{"Code":0,"info":""},"error":{"code":0,"message":"","from":""}})");
  m.Status.Info = "a<b>\"c\"";
  m.Status.Code = -1;
  EXPECT_EQ(
      Write(m),
      R"({"status":{"Code":-1,"info":"a\u003cb\u003e\"c\""},"error":{"code":404,"message":"not response vq","from":"webserver"}})");
}

// The log reply, written an entry at a time: no entry gives a list that does not exist (null).
TEST(LogMessageTest, WrittenExactly) {
  const std::vector<LogStruct> two = {
      {3, "Jan  5 10:00:01", 0, "started <ok> & \"ready\"\t"},
      {-2147483647 - 1, "", -128, "\xE2\x80\xA8\xFF"},
  };
  struct {
    const char* controller;
    std::vector<LogStruct> entries;
    std::size_t reserve;
    const char* text;
  } cases[] = {
      {"GET_VQ_LOG", {}, 0, R"({"controller":"GET_VQ_LOG","data":null})"},
      {"a\"<b>", {}, 4, R"({"controller":"a\"\u003cb\u003e","data":null})"},
      {"GET_VQ_LOG",
       {two[0]},
       1 << 20,
       R"({"controller":"GET_VQ_LOG","data":[{"id":3,"date":"Jan  5 10:00:01","type":0,)"
       R"("text":"started \u003cok\u003e \u0026 \"ready\"\t"}]})"},
      {"GET_VQ_LOG", two, 0,
       R"({"controller":"GET_VQ_LOG","data":[)"
       R"({"id":3,"date":"Jan  5 10:00:01","type":0,"text":"started \u003cok\u003e \u0026 \"ready\"\t"},)"
       R"({"id":-2147483648,"date":"","type":-128,"text":"\u2028\ufffd"}]})"},
  };
  for (const auto& c : cases) {
    LogMessageWriter w(c.controller, c.reserve);
    for (const LogStruct& e : c.entries) w.Add(e);
    EXPECT_EQ(std::move(w).Finish(), c.text);
  }
  LogMessageWriter w("c");
  w.Add(LogStruct{127, "d", 127, "t"});
  EXPECT_EQ(std::move(w).Finish(), R"({"controller":"c","data":[{"id":127,"date":"d","type":127,"text":"t"}]})");
}

}  // namespace
