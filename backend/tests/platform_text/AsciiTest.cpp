#include "platform/text/Ascii.hpp"

#include <gtest/gtest.h>

namespace text = platform::text;

TEST(Ascii, CaseFoldsAsciiLettersOnly) {
  EXPECT_EQ(text::ToLower("Content-TYPE/Ünï"), "content-type/Ünï");
  EXPECT_EQ(text::LowerFirst("No such file"), "no such file");
  EXPECT_EQ(text::LowerFirst("Ünknown"), "Ünknown");
  EXPECT_EQ(text::LowerFirst(""), "");
  struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Upgrade", "upgrade", true},
      {"WEBSOCKET", "websocket", true},
      {"", "", true},
      {"upgrade", "upgrades", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false},
      {"\xc3\x9c", "\xc3\xbc", false},  // Ü and ü: not ASCII
  };
  for (auto c : cases) EXPECT_EQ(text::EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(text::HasPrefixFold("HTTP/1.1 200", "http/"));
  EXPECT_FALSE(text::HasPrefixFold("HT", "http/"));
  EXPECT_TRUE(text::HasSuffixFold("app.LOCALHOST", ".localhost"));
  EXPECT_FALSE(text::HasSuffixFold("localhost", ".localhost"));
}

TEST(Ascii, TrimsEachBlankSet) {
  // The one-sided trims read a redirect's Location value: leading blanks only (a bare CR before it
  // stays, so that it fails as a control character), then the line's trailing blanks and line end.
  struct {
    const char* in;
    const char* space;     // TrimSpace
    const char* field;     // TrimFieldSpace
    const char* leading;   // TrimLeadingBlanks
    const char* trailing;  // TrimTrailingFieldSpace
  } cases[] = {
      {"  a b\t", "a b", "a b", "a b\t", "  a b"},
      {"\r\n bytes=0-1 \r\n", "bytes=0-1", "bytes=0-1", "\r\n bytes=0-1 \r\n", "\r\n bytes=0-1"},
      {"\v\fx\f\v", "x", "\v\fx\f\v", "\v\fx\f\v", "\v\fx\f\v"},  // vertical tab and form feed are no HTTP blanks
      {" \t ", "", "", "", ""},
      {"", "", "", "", ""},
      {" \t/a \r\n", "/a", "/a", "/a \r\n", " \t/a"},
      {"\r /a", "/a", "/a", "\r /a", "\r /a"},
      {" \r\n", "", "", "\r\n", ""},
  };
  for (auto c : cases) {
    EXPECT_EQ(text::TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(text::TrimFieldSpace(c.in), c.field) << c.in;
    EXPECT_EQ(text::TrimLeadingBlanks(c.in), c.leading) << c.in;
    EXPECT_EQ(text::TrimTrailingFieldSpace(c.in), c.trailing) << c.in;
  }
}

TEST(Ascii, ClassifiesLettersAndDigitsAtTheirEdges) {
  struct {
    char c;
    bool upper, lower, digit;
  } cases[] = {
      {'A', true, false, false},     {'Z', true, false, false},  {'a', false, true, false},  {'z', false, true, false},
      {'0', false, false, true},     {'9', false, false, true},  {'@', false, false, false}, {'[', false, false, false},
      {'`', false, false, false},    {'{', false, false, false}, {'/', false, false, false}, {':', false, false, false},
      {'\xc3', false, false, false},  // a byte outside ASCII is never a letter
  };
  for (auto c : cases) {
    EXPECT_EQ(text::IsUpper(c.c), c.upper) << c.c;
    EXPECT_EQ(text::IsLower(c.c), c.lower) << c.c;
    EXPECT_EQ(text::IsAlpha(c.c), c.upper || c.lower) << c.c;
    EXPECT_EQ(text::IsAlnum(c.c), c.upper || c.lower || c.digit) << c.c;
  }
}
