/*
 * Checks hex digits and the percent escapes built on them. Decoding is strict and fails as a whole
 * on a malformed escape, whose position a separate search reports. The escaping functions differ
 * in what they do with a "%" already in the text.
 */
#include "platform/text/Percent.hpp"
#include "platform/text/Hex.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace text = platform::text;

TEST(Hex, DigitsBothWays) {
  EXPECT_EQ(text::HexValue('0'), 0);
  EXPECT_EQ(text::HexValue('9'), 9);
  EXPECT_EQ(text::HexValue('a'), 10);
  EXPECT_EQ(text::HexValue('F'), 15);
  // These include the direct neighbours of the ranges 0-9, A-F and a-f, where an off-by-one bound
  // would show.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_FALSE(text::IsHex(c)) << int(c);
  // The explicit length is needed because the first byte is NUL, which would end a plain literal.
  EXPECT_EQ(text::HexLower(std::string_view("\x00\x1f\xab\xff", 4)), "001fabff");
  std::string up;
  text::AppendHexUpper(up, 0xab);
  EXPECT_EQ(up, "AB");
}

TEST(Percent, Decode) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/a%20b", "/a b"},
      {"%2f%2F", "//"},
      {"%00", std::string(1, '\0')},
      {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"plain", "plain"},
      {"", ""},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"a%%41", std::nullopt},
  };
  for (auto& [in, want] : cases) {
    std::string out;
    bool ok = text::PercentDecode(in, out);
    EXPECT_EQ(ok, want.has_value()) << in;
    // The output is compared only after success; what a failed decode leaves in it is not pinned.
    if (ok && want) {
      EXPECT_EQ(out, *want) << in;
    }
  }
}

// The result is the offset of the "%" itself: in "%41%4g%" the valid escape fills offsets 0 to 2,
// so the answer is 3.
TEST(Percent, FindsTheFirstBadEscape) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"/a%20b%2F", std::string_view::npos},
      {"", std::string_view::npos},
      {"%", 0},
      {"ab%4", 2},
      {"%41%4g%", 3},
      {"a%%41", 1},
      {"%25%", 3},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(text::FindBadEscape(in), want) << in;
  std::string out;
  text::AppendPercentEscaped(out, 0x0a);
  text::AppendPercentEscaped(out, 0xfe);
  EXPECT_EQ(out, "%0A%FE");
}

// A raw path is escaped byte by byte ("%" is a byte of a file name); a written URL path keeps its
// escapes and is re-escaped only when it holds a byte a path may not hold.
TEST(Percent, TwoPathEscapings) {
  struct {
    const char* in;
    const char* raw;      // EscapePath
    const char* written;  // EscapeUrlPath
  } cases[] = {
      {"/a b/c", "/a%20b/c", "/a%20b/c"},
      {"/100%/x", "/100%25/x", "/100%/x"},
      {"/a%20b", "/a%2520b", "/a%20b"},
      {"/a%20b c", "/a%2520b%20c", "/a%20b%20c"},
      {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~", "/$&+,:;=@-_.~"},
      {"/!'()*[]", "/%21%27%28%29%2A%5B%5D", "/!'()*[]"},
      {"/\xc3\xa9?#", "/%C3%A9%3F%23", "/%C3%A9%3F%23"},
      {"/%zz x", "/%25zz%20x", "/%25zz%20x"},  // a "%" that starts no escape is a byte
  };
  // "/100%/x" keeps its stray "%" as written because no other byte forces escaping, whereas the
  // blank in "/%zz x" does, and then the stray "%" becomes "%25" too.
  for (auto c : cases) {
    EXPECT_EQ(text::EscapePath(c.in), c.raw) << c.in;
    EXPECT_EQ(text::EscapeUrlPath(c.in), c.written) << c.in;
  }
}

TEST(Percent, EscapeNonPrintable) {
  // Blanks, controls and non-ASCII bytes are escaped, but "%" is not, so the result cannot always
  // be decoded back.
  EXPECT_EQ(text::EscapeNonPrintable("/a b\x7f\x01/\xc3\xa9?q=%&x"), "/a%20b%7F%01/%C3%A9?q=%&x");
}
