#include "platform/text/Utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace text = platform::text;

TEST(Utf8, AcceptsShortestFormsUpToU10FFFFOnly) {
  struct {
    std::string bytes;
    std::size_t length;  // 0: not a valid sequence at its first byte
    std::uint32_t cp;
  } cases[] = {
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbd", 3, 0xfffd},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc1\xbf", 0, 0},          // overlong two-byte form
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xe2\x82", 0, 0},          // cut short by the end
      {"\xe2\x28\xa1", 0, 0},      // a continuation byte missing
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    const std::size_t n = text::Utf8SequenceLength(p, p + c.bytes.size());
    EXPECT_EQ(n, c.length) << c.bytes;
    if (n == 0) continue;
    EXPECT_EQ(text::Utf8Decode(p, n), c.cp) << c.bytes;
    std::string again;
    text::AppendUtf8(again, c.cp);
    EXPECT_EQ(again, c.bytes);
  }
}
