/*
 * Tests utils::CreateSecret on one long result for evenness, on short ones for length and letters,
 * and across threads for repeats. The results are random, so the checks rest on odds: two equal
 * secrets of 33 letters out of 52 are too unlikely to meet in a run.
 */
#include "utils/CreateSecret.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

TEST(CreateSecret, LengthAndAlphabet) {
  EXPECT_EQ(utils::CreateSecret(0), "");
  for (int n : {1, 33, 200}) {
    std::string s = utils::CreateSecret(n);
    ASSERT_EQ(s.size(), static_cast<size_t>(n));
    for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  }
  EXPECT_NE(utils::CreateSecret(33), utils::CreateSecret(33));
}

TEST(CreateSecret, EveryLetterEquallyLikely) {
  // Chi-square over 52 letters with 51 degrees of freedom: 120 is far beyond the 99.999th percentile,
  // while a modulo bias of a byte source (256 % 52 != 0) would give several thousand.
  std::array<long, 128> counts{};
  // Makes the expected count 20000 for each letter.
  const int draws = 52 * 20000;
  std::string s = utils::CreateSecret(draws);
  for (char c : s) counts[static_cast<unsigned char>(c)]++;
  double expected = draws / 52.0, chi2 = 0;
  for (char c = 'a'; c <= 'z'; ++c) chi2 += (counts[c] - expected) * (counts[c] - expected) / expected;
  for (char c = 'A'; c <= 'Z'; ++c) chi2 += (counts[c] - expected) * (counts[c] - expected) / expected;
  EXPECT_LT(chi2, 120.0);
}

TEST(CreateSecret, SafeFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Each thread inserts into its own set only, so no lock is needed; the sets are merged after the
  // joins.
  std::array<std::set<std::string>, 4> seen;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) seen[t].insert(utils::CreateSecret(33));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  // 4 threads times 500 secrets; a repeat within one set or between two would lower the sum.
  EXPECT_EQ(all.size(), 2000u);
}
