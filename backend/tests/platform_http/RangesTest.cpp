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

// The body as it is sent: each part's head made when it is reached, the exact length announced.
std::string Lay(const http::Byteranges& b, const std::string& content) {
  std::string body;
  for (size_t i = 0; i < b.count(); ++i) {
    b.AppendHead(i, body);
    body += content.substr(static_cast<size_t>(b.range(i).start), static_cast<size_t>(b.range(i).length));
  }
  b.AppendTail(body);
  return body;
}

TEST(Byteranges, PartsAndExactLength) {
  const std::string content = "0123456789";
  http::Byteranges b({{0, 2}, {5, 5}}, "text/plain; charset=utf-8", 10, "BOUND");
  EXPECT_EQ(b.contentType(), "multipart/byteranges; boundary=BOUND");
  ASSERT_EQ(b.count(), 2u);
  const std::string body = Lay(b, content);
  EXPECT_EQ(body,
            "--BOUND\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
            "\r\n--BOUND\r\nContent-Range: bytes 5-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56789"
            "\r\n--BOUND--\r\n");
  EXPECT_EQ(b.length(), static_cast<std::int64_t>(body.size()));

  // Offsets of every width (the Content-Range digits vary) still add up exactly.
  std::string big(123457, 'x');
  std::vector<ByteRange> ranges;
  for (std::int64_t at : {0, 9, 10, 99, 100, 12345, 123456}) ranges.push_back({at, 1});
  http::Byteranges wide(ranges, "application/octet-stream", static_cast<std::int64_t>(big.size()), "B");
  EXPECT_EQ(wide.length(), static_cast<std::int64_t>(Lay(wide, big).size()));
}

// Found by fuzzing: two whole-file ranges of a file of 2^63 - 1 bytes fit the file's size together
// (their sum is held at the largest value), and the body's length must not overflow either.
TEST(Byteranges, LengthHeldAtTheLargestValue) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto parsed = http::ParseRange("bytes=0-,-9223372036854775807", kMax);
  ASSERT_EQ(parsed.ranges.size(), 2u);
  EXPECT_EQ(http::SumRangesSize(parsed.ranges), kMax);
  EXPECT_EQ(http::Byteranges(parsed.ranges, "text/plain", kMax, "B").length(), kMax);
}

std::string Repeat(const std::string& range, std::size_t n) {
  std::string h = "bytes=";
  for (std::size_t i = 0; i < n; ++i) h += (i ? "," : "") + range;
  return h;
}

// However long the header, at most kMaxRanges ranges are kept; the rest is still checked.
TEST(ParseRange, ManyRangesAreCountedNotKept) {
  struct Case {
    std::string header;
    std::size_t kept;
    bool tooMany;
    RangeError error = RangeError::kNone;
  };
  const Case cases[] = {
      {Repeat("0-0", http::kMaxRanges), http::kMaxRanges, false},
      {Repeat("0-0", http::kMaxRanges + 1), 0, true},
      {Repeat("0-0", 250000), 0, true},
      {Repeat("0-0", 5000) + ",x", 0, false, RangeError::kInvalid},
      {Repeat("50-60", 5000), 0, false, RangeError::kNoOverlap},  // none satisfiable
  };
  for (const auto& c : cases) {
    auto got = http::ParseRange(c.header, 10);
    SCOPED_TRACE(c.header.substr(0, 40));
    EXPECT_EQ(got.ranges.size(), c.kept);
    EXPECT_EQ(got.tooMany, c.tooMany);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(SendWholeInstead, Table) {
  struct Case {
    const char* header;
    bool whole;
  };
  const Case cases[] = {
      {"bytes=0-0", false},
      {"bytes=0-1,5-6", false},
      {"bytes=0-1,2-3,4-5,6-7", false},  // adjacent, not overlapping
      {"bytes=0-4,3-6", false},          // two that overlap
      {"bytes=0-0,0-0", false},
      {"bytes=0-0,0-0,0-0", true},      // three that overlap
      {"bytes=2-2,8-9,0-2,1-3", true},  // three, out of order
      {"bytes=0-1,1-2,5-6,6-7", true},  // two pairs
      {"bytes=0-4,2-3,9-9", false},     // a range inside another, and one apart
      {"bytes=0-9,0-9", true},          // more bytes than the file
      {"bytes=0-", false},
  };
  for (const auto& c : cases) {
    auto parsed = http::ParseRange(c.header, 10);
    ASSERT_EQ(parsed.error, RangeError::kNone) << c.header;
    EXPECT_EQ(http::SendWholeInstead(parsed, 10), c.whole) << c.header;
  }
  EXPECT_TRUE(http::SendWholeInstead(http::ParseRange(Repeat("0-0", http::kMaxRanges + 1), 1 << 20), 1 << 20));
  EXPECT_FALSE(http::SendWholeInstead(http::ParseRange(Repeat("0-0", 2), 1 << 20), 1 << 20));
}
