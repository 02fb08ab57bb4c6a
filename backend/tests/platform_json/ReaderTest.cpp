/*
 * Checks the JSON reader through its entry points: into a generic value, into an optional object,
 * into named text fields, and as a mere check. Each returns an optional error, so has_value() on
 * the result means the read failed. Targets are often filled beforehand, because what a failed
 * read leaves behind is part of the contract: broken syntax changes nothing, while a wrong kind of
 * value or an oversized number can still change the target. Results are mostly compared through
 * the writer, whose compact, key-sorted text makes whole trees easy to match.
 */
#include "platform/json/Reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/json/Writer.hpp"
#include "support/json/Tree.hpp"

namespace {

using namespace platform::json;

// Lists and objects share one depth count, so the limit is tried with each kind alone and with
// both mixed.
enum class Shape { Lists, Objects, Alternating };

// `depth` levels of lists, objects or both in turn around the number 1.
std::string Nest(std::size_t depth, Shape shape) {
  // Closers are gathered in opening order and reversed at the end. Nest(2, Alternating) opens with
  // a list, then an object, and gives [{"a":1}].
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool object = shape == Shape::Objects || (shape == Shape::Alternating && i % 2 == 1);
    open += object ? "{\"a\":" : "[";
    close += object ? '}' : ']';
  }
  return open + "1" + std::string(close.rbegin(), close.rend());
}

// Texts that are not one JSON value: every read fails and fills nothing.
TEST(ReaderTest, TextsOutsideTheGrammarFillNothing) {
  // Entries with an explicit length hold a NUL byte, at which a string built from the plain
  // literal would end.
  const std::vector<std::string> cases = {
      "",
      " \t\r\n",
      "{",
      "{\"a\":1",
      "{\"a\":1,}",
      "[1,2,]",
      "{,}",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":1}{}",
      "{} {}",
      "{}x",
      std::string("{}\0", 3),
      "\xEF\xBB\xBF{}",  // byte-order mark
      "\f{}",            // form feed is no JSON white space
      "\v{}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":True}",
      "{\"a\":NaN}",
      "{\"a\":Infinity}",
      "{\"a\":-Infinity}",
      "{\"a\":+1}",
      "{\"a\":01}",
      "{\"a\":-01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":1e}",
      "{\"a\":1e+}",
      "{\"a\":-}",
      "{\"a\":0x10}",
      "{\"a\":\"x}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12G4\"}",
      "{\"a\":\"\\u123\"}",
      "{\"a\":\"\\uD83D\\u12\"}",
      "{\"a\":\"\\",
      "{\"a\":\"tab\there\"}",
      std::string("{\"a\":\"\0\"}", 8),
      "{\"a\":\"\x1f\"}",
      "{\"a\":1} // comment",
      "[1 2]",
      "[1:2]",
      "{\"a\":1 \"b\":2}",
      "{\"a\"::1}",
      "]",
      "}",
      "-",
      "\"",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    // Filled beforehand, so that a read which clears or partly overwrites its target before
    // failing is noticed.
    std::optional<Object> object = Object{{"kept", Value(true)}};
    EXPECT_TRUE(ReadObject(text, object).has_value());
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(WriteObject(*object), "{\"kept\":true}");

    Value value = Value("kept");
    EXPECT_TRUE(ReadValue(text, value).has_value());
    EXPECT_EQ(value, Value("kept"));

    // The check has no target to fill but must reach the same verdict as the reads.
    EXPECT_TRUE(CheckObject(text).has_value());
  }
}

// A view that ends early must not be completed by the bytes behind it.
TEST(ReaderTest, NeverReadsPastTheText) {
  // Holds numbers, literals, escapes and a surrogate pair, so that the cuts below also fall in the
  // middle of each of these tokens.
  const std::string full = R"({"a":[1,2.5e3,true,false,null,"x\u00e9\n"],"b":{"c":"\uD83D\uDE00"}})";
  // The whole text must be valid, or the failures below would not be due to the cut.
  ASSERT_FALSE(CheckObject(full).has_value());
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(full.substr(0, n));
    std::optional<Object> object;
    // The view points into the full buffer, so the missing bytes really lie right behind its end.
    // A reader that overran the view would find them and wrongly succeed; a copied prefix would
    // not show that.
    EXPECT_TRUE(ReadObject(std::string_view(full.data(), n), object).has_value());
    EXPECT_FALSE(object.has_value());
    EXPECT_TRUE(CheckObject(std::string_view(full.data(), n)).has_value());
  }
}

// What is read, written back compactly and sorted.
TEST(ReaderTest, ReadsValuesOfEveryKind) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {R"({"b":1,"a":{"d":2.50,"c":true}})", R"({"a":{"c":true,"d":2.5},"b":1})"},
      {" \t\r\n{ \"a\" : [ 1 , [ ] , { } , null , false ] }\n", R"({"a":[1,[],{},null,false]})"},
      {R"({"A":1,"a":2})", R"({"A":1,"a":2})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":{"x":1},"a":null})", R"({"a":null})"},
      {R"({"a":null,"a":{"x":[1]}})", R"({"a":{"x":[1]}})"},
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},
      {R"({"":""})", R"({"":""})"},
      {R"([3,2,1])", R"([3,2,1])"},
      {R"("text")", R"("text")"},
      {"-0", "-0"},
      {"0", "0"},
      {"1E2", "100"},
      {"1e-2", "0.01"},
      {"-12.5e+1", "-125"},
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"999999999999999999999", "1e+21"},
      {"0.0000001", "1e-7"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"2e-324", "0"},
      {"1e-99999999999999999999", "0"},
      {"0e999999999999", "0"},
      {"5e-324", "5e-324"},
      {"true", "true"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value value;
    EXPECT_FALSE(ReadValue(c.text, value).has_value());
    EXPECT_EQ(WriteValue(value), c.written);
  }
}

TEST(ReaderTest, DecodesStrings) {
  // A surrogate pair joins into one character: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
  // U+1F600, four bytes in UTF-8. A high surrogate followed by another high one is replaced alone,
  // and the second can still pair with what follows. Some expected strings are split in two
  // because a C++ hex escape takes in all hex digits after it, so \xBD directly before A would be
  // read as one escape.
  const struct {
    std::string literal;
    std::string text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D")", "\xEF\xBF\xBD"},  // lone high surrogate
      {R"("\uDE00")", "\xEF\xBF\xBD"},  // lone low surrogate
      {R"("\uD83Dx")", "\xEF\xBF\xBDx"},
      {R"("\uD83D\u0041")",
       "\xEF\xBF\xBD"
       "A"},  // high surrogate, then no low one
      {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\uDE00\uD83D")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"},  // valid UTF-8 stays
      {"\"\xFF\"", "\xEF\xBF\xBD"},  // each invalid byte becomes U+FFFD
      {"\"a\xFF\xFE"
       "b\"",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // cut-off sequence
      {"\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong form
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\"\x80"
       "abcdefghijklmnop\xC3\xA9\"",
       "\xEF\xBF\xBD"
       "abcdefghijklmnop\xC3\xA9"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    Value value;
    // Has to stop the test on failure, since the value would then not hold a string to look at.
    ASSERT_FALSE(ReadValue(c.literal, value).has_value());
    ASSERT_TRUE(value.IsString());
    EXPECT_EQ(value.AsString(), c.text);

    // Keys are decoded the same way.
    std::optional<Object> object;
    // The literal already includes its quotes, so it can stand as a key without change.
    ASSERT_FALSE(ReadObject("{" + c.literal + ":0}", object).has_value());
    ASSERT_EQ(object->size(), 1u);
    EXPECT_EQ(object->begin()->first, c.text);
  }
}

TEST(ReaderTest, ObjectOnlyAtTheTop) {
  // The text null is no error but yields no object. A valid value of another kind is an error and
  // also leaves the optional empty, unlike broken syntax, which keeps the old object.
  const struct {
    std::string text;
    bool error;
    bool object;
  } cases[] = {
      {"{}", false, true},    {" {\"a\":1} ", false, true}, {"null", false, false},  {" null\n", false, false},
      {"[]", true, false},    {"[{}]", true, false},        {"\"{}\"", true, false}, {"1", true, false},
      {"1e400", true, false}, {"true", true, false},        {"false", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Object> object = Object{{"old", Value(1)}};
    EXPECT_EQ(ReadObject(c.text, object).has_value(), c.error);
    EXPECT_EQ(object.has_value(), c.object);
    if (c.object) {
      // The new object replaces the old one; members are not merged into it.
      EXPECT_EQ(object->count("old"), 0u);
    }
    EXPECT_EQ(CheckObject(c.text).has_value(), c.error);
  }
}

// Here an error comes together with a filled object: the number that does not fit becomes null and
// reading goes on to the end. Callers therefore cannot take a present object as proof of success.
TEST(ReaderTest, NumberTooLargeForADoubleIsAnErrorAndNull) {
  for (const std::string& number : std::vector<std::string>{"1e400", "-1E+400", "1e99999999999999999999",
                                                            "1.7976931348623159e308", std::string(400, '9')}) {
    SCOPED_TRACE(number);
    // The number stands once as a member and once in a list, with ordinary values after each, to
    // show that what follows is still read.
    const std::string text = R"({"a":)" + number + R"(,"b":[)" + number + R"(,2],"c":"x"})";
    std::optional<Object> object;
    EXPECT_TRUE(ReadObject(text, object).has_value());
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(WriteObject(*object), R"({"a":null,"b":[null,2],"c":"x"})");
    EXPECT_TRUE(CheckObject(text).has_value());
  }
  // The largest double and numbers that only lose precision are fine.
  for (const std::string& number :
       std::vector<std::string>{"1.7976931348623157e308", "1e308", "1e-400", "123456789012345678901234567890",
                                "0." + std::string(400, '0') + "1", std::string(300, '9')}) {
    SCOPED_TRACE(number);
    std::optional<Object> object;
    // The bound is on size, not on digit count: 300 nines stay just under 1e300, and the fraction
    // with 400 zeros is 1e-401, which rounds to zero.
    EXPECT_FALSE(ReadObject(R"({"a":)" + number + "}", object).has_value());
    EXPECT_FALSE(CheckObject(R"({"a":)" + number + "}").has_value());
  }
}

TEST(ReaderTest, NegativeZeroKeepsItsSign) {
  Value value;
  ASSERT_FALSE(ReadValue("-0", value).has_value());
  // The sign bit is tested because -0.0 == 0.0 holds, so a plain comparison would miss a lost
  // sign.
  EXPECT_TRUE(std::signbit(value.AsNumber()));
  ASSERT_FALSE(ReadValue("-0.0e5", value).has_value());
  EXPECT_TRUE(std::signbit(value.AsNumber()));
}

// Objects and lists may nest 10000 levels, not one more; the limit holds inside skipped values too.
TEST(ReaderTest, NestingLimit) {
  for (const Shape shape : {Shape::Lists, Shape::Objects, Shape::Alternating}) {
    SCOPED_TRACE(static_cast<int>(shape));
    const std::string deepest = Nest(MaxDepth, shape);
    Value value;
    EXPECT_FALSE(ReadValue(deepest, value).has_value());
    // Nest makes compact text with one key per object, so writing must give back exactly the same
    // text, at full depth too.
    EXPECT_EQ(WriteValue(value), deepest);
    Value untouched = Value("untouched");
    // One level more is refused, and the target keeps its value although the fault lies deep
    // inside the text.
    EXPECT_TRUE(ReadValue(Nest(MaxDepth + 1, shape), untouched).has_value());
    EXPECT_EQ(untouched, Value("untouched"));

    // The surrounding object counts as a level itself, so MaxDepth - 1 levels inside it reach the
    // limit exactly and MaxDepth levels pass it.
    const std::string inObject = "{\"x\":" + Nest(MaxDepth - 1, shape) + "}";
    const std::string inObjectTooDeep = "{\"x\":" + Nest(MaxDepth, shape) + "}";
    std::optional<Object> object;
    EXPECT_FALSE(ReadObject(inObject, object).has_value());
    EXPECT_FALSE(CheckObject(inObject).has_value());
    EXPECT_TRUE(ReadObject(inObjectTooDeep, object).has_value());
    EXPECT_TRUE(CheckObject(inObjectTooDeep).has_value());

    std::string field = "kept";
    const TextField fields[] = {{"y", &field}};
    // substr(1) drops the opening brace, so the x member continues the new object. No field is
    // named x, so its deep value is skipped rather than stored, yet its levels still count.
    EXPECT_FALSE(ReadRecord(R"({"y":"read",)" + inObject.substr(1), fields).has_value());
    EXPECT_EQ(field, "read");
    // The y member stands before the fault but is not stored: fields are filled only when the
    // whole text is well formed.
    EXPECT_TRUE(ReadRecord(R"({"y":"not read",)" + inObjectTooDeep.substr(1), fields).has_value());
    EXPECT_EQ(field, "read");
  }
}

TEST(ReaderTest, RecordFieldsAndTheirRules) {
  std::string method, controller, data;
  // Each entry pairs a key with the address of the string to fill, so the strings must outlive the
  // reads.
  const TextField fields[] = {{"method", &method}, {"controller", &controller}, {"data", &data}};
  // A value of the wrong kind is reported, but the other fields are still filled: with method 7
  // and controller x, the controller arrives and the method stays empty. Broken syntax fills none.
  // A null is passed over without an error, so a followed by null leaves a, and a followed by 5
  // leaves a but reports an error. Unknown keys are skipped with everything inside them, so a
  // method nested in extra is not picked up.
  const struct {
    std::string text;
    bool error;
    std::string method, controller, data;
  } cases[] = {
      {R"({"method":"get","controller":"x","data":""})", false, "get", "x", ""},
      {R"({"METHOD":"get","Controller":"x","dAtA":"d"})", false, "get", "x", "d"},
      {R"({"method":"post","controller":"x","data":{"a":1}})", true, "post", "x", ""},
      {R"({"method":"post","controller":"x","data":["a"]})", true, "post", "x", ""},
      {R"({"method":7,"controller":"x"})", true, "", "x", ""},
      {R"({"method":true,"controller":false})", true, "", "", ""},
      {R"({"method":"get","controller":"x",})", true, "", "", ""},
      {R"({"method":"get","controller":"x","extra":[1,{"method":"no"}]})", false, "get", "x", ""},
      {R"({"controller":"a","controller":"b","method":"get"})", false, "get", "b", ""},
      {R"({"controller":"a","controller":null})", false, "", "a", ""},
      {R"({"controller":"a","CONTROLLER":"b"})", false, "", "b", ""},
      {R"({"controller":"a","controller":5})", true, "", "a", ""},
      {R"({"\u006dethod":"g\u00e9t"})", false, "g\xC3\xA9t", "", ""},
      {R"({"methods":"x","metho":"y","meth\u00f6d":"z"})", false, "", "", ""},
      {R"(["get","x"])", true, "", "", ""},
      {R"("get")", true, "", "", ""},
      {"null", false, "", "", ""},
      {"", true, "", "", ""},
      {"{\"method\":\"\xFF\"}", false, "\xEF\xBF\xBD", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A read leaves fields that the text does not name alone, so values of the case before would
    // otherwise show up here.
    method = controller = data = "";
    EXPECT_EQ(ReadRecord(c.text, fields).has_value(), c.error);
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(controller, c.controller);
    EXPECT_EQ(data, c.data);
  }
}

// The exact key wins over one that only matches ignoring case; among those, declaration order.
TEST(ReaderTest, RecordKeyMatching) {
  std::string lower, upper;
  const TextField fields[] = {{"key", &lower}, {"KEY", &upper}};
  // Key equals neither name exactly and goes to the first declared field, lower. In the last case
  // kEY goes to lower the same way, while KEY has an exact match and goes to upper, so neither
  // overwrites the other.
  const struct {
    std::string text;
    std::string lower, upper;
  } cases[] = {
      {R"({"key":"1"})", "1", ""},
      {R"({"KEY":"1"})", "", "1"},
      {R"({"Key":"1"})", "1", ""},
      {R"({"kEY":"1","KEY":"2"})", "1", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    lower = upper = "";
    EXPECT_FALSE(ReadRecord(c.text, fields).has_value());
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
  }
}

// A null or a failed read leaves a record that already holds values as it was.
TEST(ReaderTest, RecordKeepsItsValues) {
  std::string method = "m", controller = "c";
  const TextField fields[] = {{"method", &method}, {"controller", &controller}};
  for (const std::string text : {"null", "[1]", "{\"method\":\"x\",", "{\"method\":null,\"controller\":{}}"}) {
    SCOPED_TRACE(text);
    // The result is ignored because the cases differ in it: null succeeds and the others fail.
    // What they share is that both fields keep their values.
    ReadRecord(text, fields);
    EXPECT_EQ(method, "m");
    EXPECT_EQ(controller, "c");
  }
}

}  // namespace

// A record of more fields than are held in place: every field, the first and the last included,
// is filled, and a failed read fills none of them.
TEST(ReaderTest, RecordOfManyFields) {
  // Sized once and never grown, so the addresses stored in the fields stay valid.
  std::vector<std::string> values(12);
  std::vector<std::string> keys;
  std::vector<TextField> fields;
  for (std::size_t i = 0; i < values.size(); ++i) keys.push_back("f" + std::to_string(i));
  for (std::size_t i = 0; i < values.size(); ++i) fields.push_back({keys[i], &values[i]});
  std::string text = "{";
  // Members run from F11 down to F0 with a capital F, so they arrive against declaration order and
  // match only when case is ignored.
  for (std::size_t i = values.size(); i-- > 0;)
    text += "\"F" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\",";
  // Turns the comma after the last member into the closing brace.
  text.back() = '}';
  EXPECT_FALSE(ReadRecord(text, fields).has_value());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], "v" + std::to_string(i)) << i;

  for (auto& v : values) v.clear();
  // Putting a comma in place of the closing brace breaks the text at its very end, after all
  // twelve members have been read.
  EXPECT_TRUE(ReadRecord(text.substr(0, text.size() - 1) + ",", fields).has_value());
  for (const auto& v : values) EXPECT_EQ(v, "");
}
