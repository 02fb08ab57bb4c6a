#include "platform/console/Console.hpp"
#include "platform/console/Quote.hpp"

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
  EXPECT_EQ(console::LogPrefix(1796983205), "2026/12/11 11:00:05 ");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Console, EachLineIsOneWholeWrite) {
  testing::internal::CaptureStderr();
  console::Log("upgrade failed: websocket: origin not allowed");
  console::Log("ends in a newline\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" upgrade failed: websocket: origin not allowed\n"), std::string::npos);
  EXPECT_NE(err.find(" ends in a newline\n"), std::string::npos);
  EXPECT_EQ(err.find("\n\n"), std::string::npos);
  testing::internal::CaptureStdout();
  console::Println({"error ReadLines: ", "open /x: no such file or directory"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error ReadLines:  open /x: no such file or directory\n");
}

TEST(Console, QuoteEscapesCharactersThatDoNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xc2\x85", "\"\\u0085\""},                   // a C1 control
      {"\xc2\xad", "\"\\u00ad\""},                   // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},               // zero-width space
      {"\xe2\x80\xa9", "\"\\u2029\""},               // paragraph separator
      {"\xe3\x80\x80", "\"\\u3000\""},               // ideographic space
      {"\xef\xbb\xbf", "\"\\ufeff\""},               // byte-order mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // above U+FFFF: shown as it is
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},       // an overlong form: each byte escaped
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(console::Quote(in), want) << in;
}
