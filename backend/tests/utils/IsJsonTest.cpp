/*
 * Runs utils::IsJSON over one table of texts. It expects true for a single object or null, with
 * blanks around it allowed, and false for other values, broken syntax and anything after the first
 * value.
 */
#include "utils/IsJson.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IsJSONTest, ObjectOrNullOnly) {
  // 10000 levels are allowed, 10001 are not.
  std::string open, close;
  for (int i = 0; i < 10000; ++i) {
    open += "{\"a\":";
    close += "}";
  }
  const std::string deep = open + "1" + close;
  // The list around the 1 is level 10001, so lists count towards the same limit as objects.
  const std::string tooDeep = open + "[1]" + close;

  const struct {
    std::string text;
    bool json;
  } cases[] = {
      {"{}", true},
      {R"({"a":1,"a":2})", true},
      {" \t\r\n{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\"}\n", true},
      {"null", true},
      {" null ", true},
      {"{\"bad utf-8\":\"\xFF\"}", true},
      {deep, true},
      {tooDeep, false},
      {"", false},
      {" \n", false},
      {"[]", false},
      {"[{}]", false},
      {"\"text\"", false},
      {"1", false},
      {"true", false},
      {"false", false},
      {"{}{}", false},
      {"{} 1", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"a\":1,}", false},
      {"{\"a\":1", false},
      {"{\"a\"", false},
      {"Null", false},
      {"nul", false},
      {"{\"a\":1e400}", false},
      {"{\"a\":1e-400}", true},
      {"<html></html>", false},
  };
  for (const auto& c : cases) {
    // The trace is cut because the deep texts have some 60000 characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(utils::IsJSON(c.text), c.json);
  }
}

}  // namespace
