// Reading an object straight into its written form gives the same verdict as reading it into a
// generic object, and the same text as writing that object with one member set.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/Reader.hpp"
#include "platform/json/Writer.hpp"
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

}  // namespace
}  // namespace platform::json
