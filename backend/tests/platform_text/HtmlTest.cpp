/*
 * Checks HTML escaping, which is not idempotent: the "&" of an existing "&amp;" is escaped again.
 */
#include "platform/text/Html.hpp"

#include <gtest/gtest.h>

namespace text = platform::text;

TEST(Html, EscapesTheFiveSpecials) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain/é", "plain/é"},
      {"<a href=\"x\">Tom & Jerry's</a>", "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (auto c : cases) EXPECT_EQ(text::HtmlEscape(c.in), c.out) << c.in;
  // Appending escapes the new text alone; markup already in the buffer stays.
  std::string out = "<a>";
  text::AppendHtmlEscaped(out, "<");
  EXPECT_EQ(out, "<a>&lt;");
}
