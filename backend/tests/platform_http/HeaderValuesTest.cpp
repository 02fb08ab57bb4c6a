/*
 * Checks the two readers of header values on their own, without a parser: one turns a
 * Content-Length into a number or nothing, the other collects close and keep-alive from Connection
 * values.
 */
#include "platform/http/HeaderValues.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::http {
namespace {

TEST(ContentLengthValue, Table) {
  // The largest size_t, so the digit count refuses nothing and only syntax and range decide.
  constexpr std::size_t kAny = static_cast<std::size_t>(-1);
  struct Case {
    std::string_view value;
    std::size_t maxDigits;
    std::optional<std::uint64_t> want;
  };
  // The digit limit counts characters, not size: with 18 allowed, nineteen digits that spell 1 are
  // refused, while eighteen nines pass.
  const Case cases[] = {
      {"0", kAny, 0},
      {"42", kAny, 42},
      {"007", kAny, 7},
      {"00000000000000000000000001", kAny, 1},                // leading zeros count as digits, not as size
      {"9223372036854775807", kAny, 9223372036854775807ull},  // 2^63 - 1
      {"9223372036854775808", kAny, std::nullopt},            // 2^63
      {"18446744073709551616", kAny, std::nullopt},           // past 64 bits: no wrap-around
      {"", kAny, std::nullopt},
      {"-1", kAny, std::nullopt},
      {"+7", kAny, std::nullopt},
      {"1 2", kAny, std::nullopt},
      {"12a", kAny, std::nullopt},
      {"0x10", kAny, std::nullopt},
      {"1,1", kAny, std::nullopt},
      {"999999999999999999", 18, 999999999999999999ull},
      {"1000000000000000000", 18, std::nullopt},  // 19 digits past the count
      {"0000000000000000001", 18, std::nullopt},
      {"123", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentLengthValue(c.value, c.maxDigits), c.want) << "\"" << c.value << "\" max " << c.maxDigits;
  }
}

TEST(ReadConnectionTokens, TableAndFieldsAddUp) {
  struct Case {
    std::string_view value;
    bool close, keepAlive;
  };
  // Elements are compared whole and without regard to case once blanks and tabs around them are
  // dropped, so "closed" and "close;q=1" set nothing. Empty elements between commas are skipped,
  // and both flags can be set together.
  const Case cases[] = {
      {"close", true, false},
      {"CLOSE", true, false},
      {"Keep-Alive", false, true},
      {"keep-alive, Upgrade", false, true},
      {" upgrade ,\tclose\t", true, false},
      {",,close,,", true, false},
      {"keep-alive, close", true, true},
      {"closed", false, false},
      {"keep-alive-ish", false, false},
      {"close;q=1", false, false},
      {"\"close\"", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // Starts fresh for each case, because reading a value sets flags and does not clear them.
    ConnectionTokens seen;
    ReadConnectionTokens(c.value, seen);
    EXPECT_EQ(seen.close, c.close) << "\"" << c.value << "\"";
    EXPECT_EQ(seen.keepAlive, c.keepAlive) << "\"" << c.value << "\"";
  }
  // Several Connection fields: what one field said stays.
  ConnectionTokens seen;
  ReadConnectionTokens("keep-alive", seen);
  // This value names neither token and must leave keepAlive as the first field set it.
  ReadConnectionTokens("upgrade", seen);
  ReadConnectionTokens("Close", seen);
  EXPECT_TRUE(seen.close);
  EXPECT_TRUE(seen.keepAlive);
}

}  // namespace
}  // namespace platform::http
