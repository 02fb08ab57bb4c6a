/*
 * Pins the exact text the console helpers produce: how parts are joined, how a log line is stamped
 * and what reaches stdout and stderr, which the last test captures to compare.
 */
#include "platform/console/Console.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <utility>

namespace console = platform::console;

TEST(Console, LineFormJoinsWithOneBlank) {
  // A fixed text ending in a blank followed by a value shows two blanks.
  EXPECT_EQ(console::Join({"Server is listening... ", ":8080"}), "Server is listening...  :8080");
  EXPECT_EQ(console::Join({"read failed:", "websocket: close 1001 (going away)"}),
            "read failed: websocket: close 1001 (going away)");
  EXPECT_EQ(console::Join({"Not set web folder"}), "Not set web folder");
  EXPECT_EQ(console::Join({}), "");
}

TEST(Console, LogPrefixIsLocalTimeZeroPadded) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(console::LogPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(console::LogPrefix(1796983205), "2026/12/11 10:00:05 ");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The same moment in both zones: 1796983205 reads 10:00:05 in UTC and 11:00:05 in Berlin, which
  // is one hour ahead in December.
  EXPECT_EQ(console::LogPrefix(1796983205), "2026/12/11 11:00:05 ");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Console, EachLineIsOneWholeWrite) {
  testing::internal::CaptureStderr();
  console::Log("upgrade failed: websocket: origin not allowed");
  console::Log("ends in a newline\n");
  std::string err = testing::internal::GetCapturedStderr();
  // The search starts at the blank before the message, so whatever is printed ahead of it is not
  // compared.
  EXPECT_NE(err.find(" upgrade failed: websocket: origin not allowed\n"), std::string::npos);
  EXPECT_NE(err.find(" ends in a newline\n"), std::string::npos);
  // A text that brings its own newline gets no second one.
  EXPECT_EQ(err.find("\n\n"), std::string::npos);
  testing::internal::CaptureStdout();
  console::Println({"error ReadLines: ", "open /x: no such file or directory"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error ReadLines:  open /x: no such file or directory\n");
}

