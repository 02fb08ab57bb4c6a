// Reading an object straight into its written form gives the same verdict as reading it into a
// generic object, and the same text as writing that object with one member set.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/Reader.hpp"
#include "platform/json/Writer.hpp"
#include "platform/json/Written.hpp"
#include "support/json/Tree.hpp"

namespace platform::json {
namespace {

std::string ViaTree(std::string_view text, platform::Error& err) {
  std::optional<Object> read;
  err = ReadObject(text, read);
  Object object = read ? std::move(*read) : Object{};
  object.insert_or_assign("m", Value("set"));
  return WriteObject(object);
}

std::string Written(std::string_view text, platform::Error& err) {
  std::optional<WrittenObject> read;
  err = ReadWritten(text, read);
  std::string value;
  AppendString(value, "set");
  return read ? read->Join("m", value) : WrittenObject{}.Join("m", value);
}

TEST(ReadWritten, SameVerdictAndTextAsTheTree) {
  std::string deep;
  for (int i = 0; i < 9999; ++i) deep += i % 2 ? "{\"b\":0,\"a\":" : "{\"a\":0,\"b\":";
  deep += "[1,\"x\"]";
  for (int i = 0; i < 9999; ++i) deep += "}";
  const std::string cases[] = {
      "{}",
      " {\"m\":1} ",
      "{\"z\":1,\"a\":2,\"m\":[]}",
      "{\"a\":1,\"a\":2,\"b\":{\"k\":1,\"k\":{\"x\":[1,2,{}]}}}",
      "{\"n\":[1.50,-0,1e2,1E-7,123456789012345678901234,-1e-400],\"t\":true,\"f\":false,\"u\":null}",
      "{\"s\":\"a<b>&\\u2028\\ud800x\\\"\\\\\\/\\n\",\"\xff\":\"\xc3\xa9\"}",
      "{\"l\":[{\"b\":1,\"a\":2},[{\"d\":{\"c\":1,\"b\":2}}],[]],\"k\":{}}",
      "{\"\":0,\"M\":1,\"mm\":2,\"l\":3}",
      "{\"\":{\"b\":1,\"a\":2},\"\":[\"\\u00e9\"]}",  // rewritten, with no key but the empty one
      "{\"big\":1e400}",
      deep,
      // Refused alike.
      "",
      "null",
      " null ",
      "[]",
      "\"x\"",
      "1",
      "{",
      "{\"a\":}",
      "{} {}",
      "\xef\xbb\xbf{}",
      "{\"a\":[1,]}",
      std::string(10001, '[') + std::string(10001, ']'),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    platform::Error treeErr, writtenErr;
    std::string tree = ViaTree(text, treeErr);
    std::string written = Written(text, writtenErr);
    EXPECT_EQ(treeErr, writtenErr);
    if (!treeErr || text.find("1e400") != std::string::npos) {
      EXPECT_TRUE(written == tree) << written.substr(0, 200) << "\n" << tree.substr(0, 200);
    }
  }
}

// A reply that is in written form already (compact, keys sorted, the writer's escapes and number
// forms) is taken as it is, without a copy; any other is rewritten. Both give the tree's text.
TEST(ReadWritten, TextAlreadyWrittenIsKeptAsItIs) {
  struct Case {
    std::string text;
    bool kept;
  };
  std::string deepWritten = "{\"d\":" + std::string(40, '[') + std::string(40, ']') + "}";
  // More top-level members than an object holds in itself and than are sorted by insertion: keys in
  // descending order, with prefixes of one another, repeats and the key that Join sets.
  auto manyMembers = [](int n) {
    std::string text = "{";
    for (int i = n; i-- > 0;) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return text + "\"m\":0,\"k1\":[],\"k\":1,\"k1\":\"last\"}";
  };
  const Case cases[] = {
      {manyMembers(4), true},
      {manyMembers(20), true},
      {R"({"status":{"code":200,"info":"ok"},"data":{"id":42,"name":"relay benchmark","values":[1,2,3]}})", true},
      {" {\"zz\":1 ,\t\"controller\":\"old\",\n\"aa\":{}} \r\n", true},  // blanks between members
      {R"({"dup":1,"dup":{"x":[true,false,null]},"a":""})", true},       // top-level repeats
      {R"({"s":"a\u003cb\u0026c\u003ed\"\\\n\r\t\u0001\u001f\u2028\u2029/"})", true},
      {"{\"k\xc3\xa9y\":\"\xe6\x97\xa5\xf0\x9f\x98\x80\x7f\"}", true},
      {R"({"n":[0,-0,1.5,-2.25,1e-7,1.5e-7,1e+21,1.23e+22,123456789012345,0.000001,100000000000000000000]})", true},
      {R"({"o":{"":1,"B":2,"a":{"a":1,"ab":2},"b":[{},[],{"x":{}}]}})", true},
      {deepWritten, false},  // nested deeper than the one-pass check follows
      {R"({"a": 1,"b":{"c":2}})", false},
      {R"({"a":{"b":1,"a":2}})", false},
      {R"({"a":{"k":1,"k":2}})", false},
      {R"({"a":[{"y":1,"x":2}],"b":0})", false},
      {R"({"s":"\/ \b \f \u00e9 \u000A \u000a \ufffd"})", false},
      {R"({"s":"<"})", false},
      {R"({"s":"\u007f"})", false},
      {"{\"s\":\"\xe2\x80\xa8\"}", false},
      {"{\"s\":\"\xff\"}", false},
      {"{\"\xc0\xaf\":0}", false},
      {R"({"\u003c":1,"b":"\u003c"})", false},  // an escaped key
      {R"({"n":[1.0]})", false},
      {R"({"n":[1E2]})", false},
      {R"({"n":[1e2]})", false},
      {R"({"n":[0.10]})", false},
      {R"({"n":[-0.0]})", false},
      {R"({"n":[1234567890123456789]})", false},
      {R"({"n":[1e400]})", false},
      {R"({"n":[1e-400]})", false},
      {R"({"a":1)", false},
      {R"({"a":1}x)", false},
      {R"({"a":01})", false},
      {R"({"a":tru})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Error treeErr, writtenErr;
    const std::string tree = ViaTree(c.text, treeErr);
    EXPECT_EQ(Written(c.text, writtenErr), tree);
    EXPECT_EQ(writtenErr, treeErr);

    std::string owned = c.text;
    const char* bytes = owned.data();
    std::optional<WrittenObject> read;
    EXPECT_EQ(ReadWrittenKeeping(std::move(owned), read), treeErr);
    if (c.kept) {
      ASSERT_TRUE(read);
      EXPECT_TRUE(owned.empty());
      EXPECT_EQ(read->text.data(), bytes);
    } else {
      EXPECT_EQ(owned, c.text);
    }
    std::string value;
    AppendString(value, "set");
    if (!treeErr) {
      EXPECT_EQ(read ? read->Join("m", value) : WrittenObject{}.Join("m", value), tree);
    }
  }
}

// Objects out of order nested deep around a large value would be copied at every level: refused
// once the copying passes its budget.
TEST(ReadWritten, RefusesReorderingPastItsBudget) {
  std::string text;
  const int levels = 2000;
  for (int i = 0; i < levels; ++i) text += "{\"b\":0,\"a\":";
  text += "\"" + std::string(1 << 20, 'x') + "\"";
  for (int i = 0; i < levels; ++i) text += "}";
  std::optional<WrittenObject> read;
  EXPECT_EQ(ReadWritten(text, read), "json: objects out of key order nested too deep to reorder");
  EXPECT_FALSE(CheckObject(text));
}

// The written form is bounded: a text whose written form fits the limit exactly gives the same
// object as without it; one byte less and it is refused as too large, whatever makes it grow
// (escapes in values or keys, numbers written longer, members put in order); a text that is not
// valid JSON keeps its own error.
TEST(ReadWritten, WrittenFormBoundedByItsLimit) {
  const std::string cases[] = {
      "{\"s\":\"" + std::string(300, '<') + "\"}",
      "{\"k<>&\":1,\"a\":\"\\u2028\xff\"}",
      "{\"n\":[1e20,1E2,1e20,-0.0]}",
      "{\"o\":{\"b\":\"<\",\"a\":1},\"a\":[true,null]}",
      " {\"a\":\"x\",\"b\":{\"c\":1}} ",  // already in written form: kept as it is
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::optional<WrittenObject> whole;
    ASSERT_FALSE(ReadWritten(text, whole));
    ASSERT_TRUE(whole);
    const std::size_t size = whole->text.size();
    std::string value;
    AppendString(value, "set");
    std::optional<WrittenObject> fits;
    EXPECT_FALSE(ReadWritten(text, fits, size));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->Join("m", value), whole->Join("m", value));
    EXPECT_GE(fits->JoinedSize("m", value), fits->Join("m", value).size());
    std::optional<WrittenObject> over;
    const platform::Error err = ReadWritten(text, over, size - 1);
    EXPECT_EQ(err, TooLargeWritten(size - 1));
    EXPECT_TRUE(IsTooLargeWritten(err));
    EXPECT_FALSE(over);
    std::string kept = text;
    EXPECT_EQ(ReadWrittenKeeping(std::move(kept), over, size - 1), TooLargeWritten(size - 1));
  }
  std::optional<WrittenObject> read;
  const platform::Error bad = ReadWritten("{\"s\":\"" + std::string(300, '<') + "\"", read, 10);
  EXPECT_TRUE(bad);
  EXPECT_FALSE(IsTooLargeWritten(bad)) << *bad;
  EXPECT_EQ(TooLargeWritten(std::size_t{256} << 20), "reply larger than 256 MiB as written");
  EXPECT_EQ(TooLargeWritten(1000), "reply larger than 1000 bytes as written");
}

}  // namespace
}  // namespace platform::json
