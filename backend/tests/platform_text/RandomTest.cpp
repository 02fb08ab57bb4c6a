#include "platform/text/Random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace text = platform::text;

TEST(Random, FillsEveryByte) {
  // A large request is served by several reads of the source; every byte must be written.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{1} << 20}) {
    std::string a(n, '\0'), b(n, '\0');
    ASSERT_TRUE(text::FillRandom(a.data(), n));
    ASSERT_TRUE(text::FillRandom(b.data(), n));
    if (n >= 33) {
      EXPECT_NE(a, b);
    }
    if (n == std::size_t{1} << 20) {
      // No long run of untouched zero bytes at the end (a short read not continued).
      EXPECT_NE(a.substr(n - 64), std::string(64, '\0'));
      std::set<char> seen(a.begin(), a.end());
      EXPECT_EQ(seen.size(), 256u);
    }
  }
}
