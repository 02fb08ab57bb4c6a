/*
 * Checks the text the JSON writer makes: string escapes, number forms, key order and nesting. The
 * Append functions add to a string the caller owns, while the Write functions return a whole text.
 * Many cases are read back afterwards, since written text has to yield the same value again.
 * Double and integer output are tested apart because large integers would lose digits as doubles.
 */
#include "platform/json/Writer.hpp"
#include "support/json/Tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/Reader.hpp"

namespace {

using namespace platform::json;

// AppendString adds the surrounding quotes itself, so expected texts include them.
std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(WriterTest, EscapesExactlyTheListedCharacters) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"\t\x01", R"("\t\u0001")"},
      {"\"\\\n\r", R"("\"\\\n\r")"},
      {"\b\f\x1f", R"("\u0008\u000c\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"/", R"("/")"},
      {"\x7F", "\"\x7F\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is no line separator
      {"\xC3\xA9", "\"\xC3\xA9\""},          // é as its two bytes
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},  // cut off at the end
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"0123456789abcdef<0123456789abcdef\xC3\xA9", "\"0123456789abcdef\\u003c0123456789abcdef\xC3\xA9\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Quoted(c.text), c.written);
  }
}

// Texts are scanned several bytes at a time: a character to escape is found at every position of
// texts of every length around those block sizes, when writing and when reading, also at the very
// end of the input.
TEST(WriterTest, EscapesAtEveryPositionAndLength) {
  // Written and input differ where the writer escapes more than a text must: < may stand raw when
  // read. For é it is the reverse, as the writer leaves its bytes alone and the reader is given an
  // escape.
  const struct {
    std::string character;
    std::string written;  // as the writer escapes it
    std::string input;    // as it may stand in a text that is read
    std::string read;     // what reading gives
  } cases[] = {
      {"\"", "\\\"", "\\\"", "\""},
      {"<", "\\u003c", "<", "<"},
      {"&", "\\u0026", "&", "&"},
      {"\x01", "\\u0001", "\\u0001", "\x01"},
      {"\xFF", "\\ufffd", "\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x80\xA8", "\\u2028", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\xC3\xA9", "\xC3\xA9", "\\u00e9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    for (std::size_t length = 1; length <= 40; ++length) {
      // All positions in lengths 1 to 40 make 820 texts per character.
      for (std::size_t at = 0; at < length; ++at) {
        const std::string before(at, 'a'), after(length - at - 1, 'b');
        SCOPED_TRACE(testing::PrintToString(before + c.character + after));
        ASSERT_EQ(Quoted(before + c.character + after), "\"" + before + c.written + after + "\"");
        Value read;
        ASSERT_FALSE(ReadValue("\"" + before + c.input + after + "\"", read).has_value());
        ASSERT_EQ(read, Value(before + c.read + after));
      }
    }
  }
}

TEST(WriterTest, NumbersInShortestFormWithPlainAndExponentRanges) {
  // Numbers from 1e-6 up to just below 1e21 are written plainly, others with an exponent: 0.000001
  // stays, 1e-7 does not, and 999999999999999900000 is still plain. Digits are the fewest that
  // read back to the same double and are padded with zeros, so 123456789012345678901 ends in
  // 680000. NaN and infinity have no JSON form and become null.
  const struct {
    double number;
    std::string written;
  } cases[] = {
      {1.0, "1"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {0.00000015, "1.5e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1.23e22, "1.23e+22"},
      {9007199254740993.0, "9007199254740992"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e-10, "1e-10"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string out;
    AppendNumber(out, c.number);
    EXPECT_EQ(out, c.written);
    // NaN and infinity are left out because they were written as null, which reads back as no
    // number.
    if (std::isfinite(c.number)) {  // and it reads back as the same double
      Value back;
      ASSERT_FALSE(ReadValue(out, back).has_value());
      EXPECT_EQ(back.AsNumber(), c.number);
      // Compared apart from the value, since 0 and -0 are equal as doubles.
      EXPECT_EQ(std::signbit(back.AsNumber()), std::signbit(c.number));
    }
  }
}

TEST(WriterTest, Integers) {
  // The extremes matter: INT64_MIN has no positive counterpart in 64 signed bits, so it cannot
  // simply be negated, and INT64_MAX would be rounded if it went through a double.
  for (const auto& [n, written] :
       std::initializer_list<std::pair<std::int64_t, std::string>>{{0, "0"},
                                                                   {404, "404"},
                                                                   {-7, "-7"},
                                                                   {INT64_MIN, "-9223372036854775808"},
                                                                   {INT64_MAX, "9223372036854775807"}}) {
    std::string out;
    AppendInteger(out, n);
    EXPECT_EQ(out, written);
  }
}

TEST(WriterTest, KeysInByteOrderAtEveryLevel) {
  Object inner{{"b", Value(1)}, {"a", Value(2)}, {"", Value(3)}};
  // Order goes by byte value, not by alphabet: B (0x42) comes before a (0x61), and after the
  // shared a follow < (0x3C), b (0x62) and 0xC3. A key that is a prefix of another comes first.
  Object object{
      {"ab", Value(1)},          {"a", Value(Array{Value(Object{{"z", Value(true)}, {"y", Value(false)}}), Value()})},
      {"B", Value("x")},         {"\xC3\xA9", Value(inner)},
      {"a\xC3\xA9", Value(0.5)}, {"a<", Value(Object{})},
      {"b", Value(Array{})},
  };
  EXPECT_EQ(WriteObject(object),
            "{\"B\":\"x\",\"a\":[{\"y\":false,\"z\":true},null],\"a\\u003c\":{},\"ab\":1,\"a\xC3\xA9\":0.5,"
            "\"b\":[],\"\xC3\xA9\":{\"\":3,\"a\":2,\"b\":1}}");
  EXPECT_EQ(WriteObject(Object{}), "{}");
}

// What the writer makes reads back to the same value and writes again to the same text.
TEST(WriterTest, WrittenTextReadsBackTheSame) {
  // The second text holds stray bytes and a lone surrogate. The first read turns them into U+FFFD,
  // so the written text differs from the input, but from then on it must no longer change.
  for (const std::string text : {
           R"({"a":[1,-0.5,1e-7,1e+300,"\u2028<>&\"",{"":null}],"b":{"c":[[],{}]},"d":true})",
           "{\"\xFF\":\"\xC3\x28\",\"k\":\"\\ud800\"}",
       }) {
    SCOPED_TRACE(text);
    std::optional<Object> first, second;
    ASSERT_FALSE(ReadObject(text, first).has_value());
    const std::string written = WriteObject(*first);
    ASSERT_FALSE(ReadObject(written, second).has_value());
    EXPECT_EQ(Value(*first), Value(*second));
    EXPECT_EQ(WriteObject(*second), written);
  }
}

}  // namespace
