/*
 * Checks the conversion between signed Unix seconds and HTTP date text. Formatting has one output
 * form, while parsing takes three: the comma form, the dashed form with a full weekday, and the
 * form that ends in the year. A text that fits none of them, or names an impossible time, gives no
 * value.
 */
#include "platform/text/HttpDate.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace text = platform::text;

namespace {
constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
}  // namespace

TEST(HttpDate, FormatIsImfFixdate) {
  EXPECT_EQ(text::HttpDate(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(text::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(text::HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(text::HttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(text::HttpDate(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT");  // four digits, zero-padded
}

// Two-digit years belong to the dashed form: 94 reads as 1994 and 69 as 1969, so 6 January 1969
// lies 360 days before the epoch, 360 * 86400 = 31104000 seconds. There a numeric offset counts
// (09:49:37 GMT+1 is 08:49:37 GMT), but a zone name such as PST shifts nothing.
TEST(HttpDate, ParseThreeForms) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"sun, 06 nov 1994 08:49:37 GMT", k1994},      // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},      // the weekday is not checked
      {"Sun, 06 Nov 1994 8:49:37 GMT", k1994},       // one-digit hour
      {"Sun, 06 Nov 1994 08:49:37.999 GMT", k1994},  // fraction dropped
      {"Sun,  06 Nov 1994 08:49:37 GMT", k1994},     // extra blanks
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 09:49:37 GMT+1", k1994},
      {"Sunday, 06-Nov-94 08:49:37 PST", k1994},
      {"Sunday, 06-Jan-69 00:00:00 GMT", -31104000},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 6 08:49:37 1994", k1994},
      {"Sun Nov 06 08:49:37 1994", k1994},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},  // IMF-fixdate says GMT
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},  // two-digit day
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 G", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  // The binding named text hides the namespace alias, yet the call compiles because lookup before
  // "::" ignores variables.
  for (auto [text, want] : cases) EXPECT_EQ(text::ParseHttpDate(text), want) << text;
}

TEST(HttpDate, FormattedDatesReadBack) {
  for (std::int64_t t : {std::int64_t{0}, k1994, std::int64_t{951782400}, std::int64_t{1796983200 + 259200}}) {
    EXPECT_EQ(text::ParseHttpDate(text::HttpDate(t)), t) << t;
  }
}
