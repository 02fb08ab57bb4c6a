#include "platform/text/Quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Quote, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},                  // quotes and backslashes
      {"tab\there\n", "\"tab\\there\\n\""},             // named control escapes
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},   // other ASCII controls as bytes
      {std::string("a\0b", 3), "\"a\\x00b\""},          // NUL inside the text
      {"é", "\"é\""},                                   // printable UTF-8 as it is
      {"\xff", "\"\\xff\""},                            // not UTF-8: the byte escaped
      {"\xc2\x85", "\"\\u0085\""},                      // a C1 control
      {"\xc2\xad", "\"\\u00ad\""},                      // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},                  // zero-width space
      {"\xe2\x80\xa9", "\"\\u2029\""},                  // paragraph separator
      {"\xe3\x80\x80", "\"\\u3000\""},                  // ideographic space
      {"\xef\xbb\xbf", "\"\\ufeff\""},                  // byte-order mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // above U+FFFF: shown as it is
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},          // an overlong form: each byte escaped
      {"\xe2\x82", "\"\\xe2\\x82\""},                   // a cut sequence: each byte escaped
      {"\xc2\xa0", "\"\\u00a0\""},                      // no-break space: a space, not U+0020
      {"\xe1\x9a\x80", "\"\\u1680\""},                  // ogham space mark
      {"\xcd\xb8", "\"\\u0378\""},                      // unassigned
      {"\xee\x80\x80", "\"\\ue000\""},                  // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},          // a format character above U+FFFF
      {"\xcc\x81", "\"\xcc\x81\""},                      // a combining mark prints
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},            // a currency symbol prints
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::text::Quote(in), want) << in;
}

}  // namespace
