#include "platform/text/Token.hpp"

#include <gtest/gtest.h>

namespace text = platform::text;

TEST(Token, HttpAndMimeGrammars) {
  struct {
    const char* s;
    bool http;
    bool mime;
  } cases[] = {
      {"websocket", true, true},   {"x-my_tok!#$%&'*+.^`|~", true, true},
      {"", false, false},          {"a b", false, false},
      {"a/b", false, false},       {"a{b}", false, true},  // braces: separators in HTTP only
      {"a\x7f", false, false},     {"caf\xc3\xa9", false, false},
      {"a\"b", false, false},      {"a=b", false, false},
  };
  for (auto c : cases) {
    EXPECT_EQ(text::IsToken(c.s), c.http) << c.s;
    EXPECT_EQ(text::IsMimeToken(c.s), c.mime) << c.s;
  }
}

TEST(Token, ListContains) {
  struct {
    const char* value;
    const char* token;
    bool found;
  } cases[] = {
      {"Upgrade", "upgrade", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {"keep-alive,upgrade", "upgrade", true},
      {" \tkeep-alive ,\t UPGRADE \t", "upgrade", true},
      {"upgrade2", "upgrade", false},
      {"", "upgrade", false},
      {",upgrade", "upgrade", false},           // an empty element ends the reading
      {"keep-alive upgrade", "upgrade", false}, // not a list of bare tokens
      {"a;q=1, upgrade", "upgrade", false},     // reading stops at the first odd element
      {"upgrade;x, keep-alive", "upgrade", false},
      {"8, 13", "13", true},
  };
  for (auto c : cases) EXPECT_EQ(text::TokenListContains(c.value, c.token), c.found) << c.value;
}
