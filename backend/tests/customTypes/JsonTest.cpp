/*
 * Checks the JSON side of the message types: reading requests, and writing error records and log
 * replies byte for byte. Requests are tested twice, against a table of expected members and
 * against the general record reader, which serves as the reference. For that comparison both
 * readers start from equal records and their outcomes are compared member by member, error text
 * included. The written texts are compared whole, so member order, escaping and number format all
 * count.
 */
#include "customTypes/Json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/json/Record.hpp"

namespace {

using namespace customTypes;

// Two kinds of failure differ in what they leave behind. A member of the wrong type is reported,
// yet the others are still read: method 7 with controller "x" gives an error and {"", "x", ""}.
// Broken syntax, such as a trailing comma, leaves the record untouched even though valid members
// came before it. A null member is no error and keeps the earlier value, so controller "a"
// followed by null stays "a".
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
    // The members are compared after an error as well, because a failed read may still have filled
    // some of them.
    EXPECT_EQ(Read(c.payload, m).has_value(), c.error);
    EXPECT_EQ(m.Method, c.expected.Method);
    EXPECT_EQ(m.Controller, c.expected.Controller);
    EXPECT_EQ(m.Data, c.expected.Data);
  }
}

// What the general record reader makes of a text, from a record filled beforehand.
struct Outcome {
  bool error;
  // Empty when there was no error.
  std::string errorText;
  IncomeMessage record;
};

Outcome ByGeneralReader(const std::string& text, const IncomeMessage& before) {
  // The record starts as a copy of before, so members the reader does not touch keep their old
  // values and show up in the comparison.
  Outcome o{false, "", before};
  // The fields point into o.record, so the read writes straight into the outcome that is returned.
  const std::array<platform::json::TextField, 3> fields{{
      {"method", &o.record.Method},
      {"controller", &o.record.Controller},
      {"data", &o.record.Data},
  }};
  const platform::Error err = platform::json::ReadRecord(text, fields);
  o.error = err.has_value();
  o.errorText = err.value_or("");
  return o;
}

Outcome ByRequestReader(const std::string& text, const IncomeMessage& before) {
  Outcome o{false, "", before};
  const platform::Error err = Read(text, o.record);
  o.error = err.has_value();
  o.errorText = err.value_or("");
  return o;
}

void ExpectSameAsGeneralReader(const std::string& text) {
  SCOPED_TRACE(text);
  // The filled record shows what the empty one cannot: whether a reader cleared a member or left
  // it alone. With "{}" a cleared Method would differ from "m0" but not from "".
  for (const IncomeMessage& before : {IncomeMessage{}, IncomeMessage{"m0", "c0", "d0"}}) {
    const Outcome want = ByGeneralReader(text, before);
    const Outcome got = ByRequestReader(text, before);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.errorText, want.errorText);
    EXPECT_EQ(got.record.Method, want.record.Method);
    EXPECT_EQ(got.record.Controller, want.record.Controller);
    EXPECT_EQ(got.record.Data, want.record.Data);
  }
}

// The request reader takes the requests pages send (string members of plain ASCII) in a pass of its
// own; on those, and on every text just outside that shape, it must read what the general record
// reader reads.
TEST(IncomeMessageTest, ReadsAsTheGeneralRecordReader) {
  const std::vector<std::string> texts = {
      R"({"controller":"bench","data":"x"})",
      R"({"method":"get","controller":"status/list","data":"{\"id\":1}"})",
      " \t\r\n{ \"method\" :\t\"get\" ,\n\"controller\":\"x\"\r} \n",
      "{}",
      "{ }",
      R"({"other":"v","method":"get","":""})",
      R"({"METHOD":"a","method":"b"})",
      R"({"method":"b","MeThOd":"a","CONTROLLER":"c","Data":"d","dAtA":"e"})",
      R"({"methods":"a","contro":"b","dat":"c","metho\u0064":"d"})",
      "{\"data\":\"a\x7f b\"}",
      "{\"data\":\"caf\xC3\xA9\"}",
      "{\"data\":\"\x80\"}",
      "{\"data\":\"\x1f\"}",
      "{\"da\xC3\xA9ta\":\"x\"}",
      R"({"data":null,"method":"get"})",
      R"({"data":1,"method":"get"})",
      R"({"data":"x","extra":{"method":"post"}})",
      R"({"method":"get","controller":"x",})",
      R"({"method" "get"})",
      R"({"method":"get"} {})",
      R"({"method":"get"}x)",
      R"({"method":"get")",
      R"({"method":"ge)",
      R"({"method")",
      R"({"method":)",
      R"({,})",
      R"({"method":"get",,"data":"x"})",
      R"({"method":"get"]})",
      "{'method':'get'}",
      "\xEF\xBB\xBF{}",
      "",
      "{",
      "null",
      R"(["get"])",
  };
  for (const std::string& text : texts) ExpectSameAsGeneralReader(text);

  // A byte that ends the plain run, at every place in texts long enough to be read a word at a
  // time, in a key and in a value.
  const std::vector<std::string> stops = {"\\\"", "\\\\", "\\n", "\"", std::string(1, '\x01'), "\x1f",
                                          "\x7f",   "\x80",   "\xC3\xA9", "\xFF", " "};
  // The stop that is a bare quote ends the string early and leaves the rest as broken syntax, so
  // here the two error texts are compared too.
  for (const std::string& stop : stops) {
    // The run has 20 letters, so 0 puts the stop before the first and 20 after the last. With
    // eight-byte words this reaches each offset in a word, and the shorter tail as well.
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string run = "abcdefghijklmnopqrst";
      run.insert(at, stop);
      ExpectSameAsGeneralReader(R"({"method":"get","data":")" + run + R"("})");
      // With the stop in the key, the "data" member after it shows whether reading goes on at the
      // right place.
      ExpectSameAsGeneralReader(R"({")" + run + R"(":"v","data":"x"})");
    }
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
  // Zeros and empty strings are written out; no member is left out for being empty.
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
    // Room asked for in advance. It ranges from 0 to 1 << 20 and must not change the text.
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
    // Finish is called on an rvalue and uses the writer up, so each case makes its own.
    EXPECT_EQ(std::move(w).Finish(), c.text);
  }
  // The reserve can be omitted. This entry has the largest type tested, 127, opposite the -128
  // above.
  LogMessageWriter w("c");
  w.Add(LogStruct{127, "d", 127, "t"});
  EXPECT_EQ(std::move(w).Finish(), R"({"controller":"c","data":[{"id":127,"date":"d","type":127,"text":"t"}]})");
}

}  // namespace
