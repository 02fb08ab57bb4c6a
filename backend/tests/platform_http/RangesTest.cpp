#include "platform/http/Ranges.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <set>
#include <string>
#include <vector>

namespace http = platform::http;
using http::ByteRange;
using http::RangeError;

TEST(ParseRange, Table) {
  struct Case {
    const char* header;
    std::int64_t size;
    std::vector<ByteRange> want;
    RangeError error = RangeError::kNone;
  };
  const Case cases[] = {
      {"", 10, {}},
      {"bytes=", 10, {}},
      {"bytes=,", 10, {}},
      // Single ranges.
      {"bytes=0-0", 10, {{0, 1}}},
      {"bytes=0-4", 10, {{0, 5}}},
      {"bytes=2-", 10, {{2, 8}}},      // open-ended
      {"bytes=5-1000", 10, {{5, 5}}},  // clipped to the end
      {"bytes=9-9", 10, {{9, 1}}},
      {"bytes=-3", 10, {{7, 3}}},       // suffix
      {"bytes=-20", 10, {{0, 10}}},     // suffix longer than the file
      {"bytes= 1 - 2 ", 10, {{1, 2}}},  // blanks around the numbers
      {"bytes=+1-+2", 10, {{1, 2}}},    // explicit signs
      // Several ranges, in the order given, overlapping kept apart.
      {"bytes=0-1,3-4", 10, {{0, 2}, {3, 2}}},
      {"bytes=5-,0-2, -1", 10, {{5, 5}, {0, 3}, {9, 1}}},
      {"bytes=0-5,2-7", 10, {{0, 6}, {2, 6}}},
      {"bytes=0-0,,1-1", 10, {{0, 1}, {1, 1}}},
      {"bytes=0-1,20-30", 10, {{0, 2}}},  // an unsatisfiable range among others is dropped
      // Unsatisfiable.
      {"bytes=10-", 10, {}, RangeError::kNoOverlap},
      {"bytes=10-20", 10, {}, RangeError::kNoOverlap},
      {"bytes=20-30,40-", 10, {}, RangeError::kNoOverlap},
      {"bytes=-0", 10, {}, RangeError::kNoOverlap},  // a suffix of no bytes
      {"bytes=0-", 0, {}, RangeError::kNoOverlap},
      {"bytes=-5", 0, {}, RangeError::kNoOverlap},
      // Invalid syntax.
      {"items=0-1", 10, {}, RangeError::kInvalid},
      {"Bytes=0-1", 10, {}, RangeError::kInvalid},
      {"bytes 0-1", 10, {}, RangeError::kInvalid},
      {"bytes=1", 10, {}, RangeError::kInvalid},
      {"bytes=-", 10, {}, RangeError::kInvalid},
      {"bytes=--5", 10, {}, RangeError::kInvalid},
      {"bytes=5-1", 10, {}, RangeError::kInvalid},  // last before first
      {"bytes=a-b", 10, {}, RangeError::kInvalid},
      {"bytes=1-2x", 10, {}, RangeError::kInvalid},
      {"bytes=0-1,x", 10, {}, RangeError::kInvalid},
      {"bytes=99999999999999999999-", 10, {}, RangeError::kInvalid},  // overflow
      {"bytes=-99999999999999999999", 10, {}, RangeError::kInvalid},
      {"bytes=20-30,x", 10, {}, RangeError::kInvalid},
  };
  for (const auto& c : cases) {
    auto got = http::ParseRange(c.header, c.size);
    EXPECT_EQ(got.error, c.error) << c.header;
    EXPECT_EQ(got.ranges, c.want) << c.header;
  }
}

TEST(ParseRange, ErrorTexts) {
  EXPECT_EQ(http::RangeErrorText(RangeError::kInvalid), "invalid range");
  EXPECT_EQ(http::RangeErrorText(RangeError::kNoOverlap), "invalid range: failed to overlap");
}

TEST(ContentRange, Forms) {
  EXPECT_EQ(http::ContentRange({0, 1}, 10), "bytes 0-0/10");
  EXPECT_EQ(http::ContentRange({7, 3}, 10), "bytes 7-9/10");
  EXPECT_EQ(http::SumRangesSize({{0, 5}, {2, 8}}), 13);
}

TEST(RandomBoundary, SixtyHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto b = http::RandomBoundary();
    ASSERT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(LayoutByteranges, PartsAndExactLength) {
  const std::string content = "0123456789";
  const std::vector<ByteRange> ranges = {{0, 2}, {5, 5}};
  auto l = http::LayoutByteranges(ranges, "text/plain; charset=utf-8", 10, "BOUND");
  EXPECT_EQ(l.contentType, "multipart/byteranges; boundary=BOUND");
  ASSERT_EQ(l.heads.size(), 2u);
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    body += l.heads[i];
    body += content.substr(static_cast<size_t>(ranges[i].start), static_cast<size_t>(ranges[i].length));
  }
  body += l.tail;
  EXPECT_EQ(body,
            "--BOUND\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
            "\r\n--BOUND\r\nContent-Range: bytes 5-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56789"
            "\r\n--BOUND--\r\n");
  EXPECT_EQ(l.length, static_cast<std::int64_t>(body.size()));
}

// Found by fuzzing: two whole-file ranges of a file of 2^63 - 1 bytes fit the file's size together
// (their sum is held at the largest value), and the body's length must not overflow either.
TEST(LayoutByteranges, LengthHeldAtTheLargestValue) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto parsed = http::ParseRange("bytes=0-,-9223372036854775807", kMax);
  ASSERT_EQ(parsed.ranges.size(), 2u);
  EXPECT_EQ(http::SumRangesSize(parsed.ranges), kMax);
  EXPECT_EQ(http::LayoutByteranges(parsed.ranges, "text/plain", kMax, "B").length, kMax);
}
