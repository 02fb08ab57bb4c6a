#include "platform/text/Token.hpp"

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

namespace text = platform::text;

TEST(Token, HttpAndMimeGrammars) {
  struct {
    const char* s;
    bool http;
    bool mime;
  } cases[] = {
      {"websocket", true, true}, {"x-my_tok!#$%&'*+.^`|~", true, true},
      {"", false, false},        {"a b", false, false},
      {"a/b", false, false},     {"a{b}", false, true},  // braces: separators in HTTP only
      {"a\x7f", false, false},   {"caf\xc3\xa9", false, false},
      {"a\"b", false, false},    {"a=b", false, false},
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
      {",upgrade", "upgrade", false},            // an empty element ends the reading
      {"keep-alive upgrade", "upgrade", false},  // not a list of bare tokens
      {"a;q=1, upgrade", "upgrade", false},      // reading stops at the first odd element
      {"upgrade;x, keep-alive", "upgrade", false},
      {"8, 13", "13", true},
  };
  for (auto c : cases) EXPECT_EQ(text::TokenListContains(c.value, c.token), c.found) << c.value;
}

// The strict list reader: elements trimmed of blanks and tabs, empty elements skipped, anything
// else (quotes, parameters, blanks inside) left in the element for the caller to judge.
TEST(Token, ForEachListElement) {
  struct Case {
    std::string_view list;
    std::vector<std::string_view> elements;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,\t,", {}},
      {"chunked", {"chunked"}},
      {"gzip, chunked", {"gzip", "chunked"}},
      {" gzip ,\tchunked\t", {"gzip", "chunked"}},
      {",,keep-alive,,Upgrade,", {"keep-alive", "Upgrade"}},
      {"a b, \"c,d\"", {"a b", "\"c", "d\""}},
      {"x;q=1 , y", {"x;q=1", "y"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    platform::text::ForEachListElement(c.list, [&](std::string_view e) { got.push_back(e); });
    EXPECT_EQ(got, c.elements) << "list: " << c.list;
  }
}
