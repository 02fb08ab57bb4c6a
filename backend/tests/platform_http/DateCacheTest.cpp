#include "platform/http/DateCache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/HttpDate.hpp"

namespace http = platform::http;

// Runs of repeated and alternating moments, more distinct ones than the cache holds: every answer
// is the formatted date of the moment asked.
TEST(DateCache, EveryMomentGetsItsOwnDate) {
  const std::int64_t moments[] = {0,     0,          1700000000,   1700000000, 1700000001, 1700000000, 86399,
                                  86400, 1700000001, 253402300799, 784111777,  1700259200, 0,          1700000000};
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int64_t t : moments) {
      EXPECT_EQ(std::string(http::CachedHttpDate(t)), platform::text::HttpDate(t)) << t;
    }
  }
}
