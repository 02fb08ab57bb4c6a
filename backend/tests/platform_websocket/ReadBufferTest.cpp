// The read buffer holds memory only while it holds bytes: a staging buffer is taken when bytes are
// to be kept, and it goes back with the last byte consumed (or with a read that brought nothing).
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/websocket/ReadBuffer.hpp"

using platform::websocket::ReadBuffer;

namespace {

std::string_view View(std::span<char> bytes) { return {bytes.data(), bytes.size()}; }

void Land(ReadBuffer& buffer, std::string_view bytes) {
  boost::asio::mutable_buffer target = buffer.prepare();
  ASSERT_GE(target.size(), bytes.size());
  std::memcpy(target.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
}

TEST(ReadBuffer, HoldsMemoryOnlyWhileItHoldsBytes) {
  ReadBuffer buffer(64);
  EXPECT_FALSE(buffer.holding());
  EXPECT_TRUE(buffer.data().empty());

  buffer.Keep("abcdefgh", 8);
  EXPECT_TRUE(buffer.holding());
  EXPECT_EQ(View(buffer.data()), "abcdefgh");

  // More bytes go after the kept ones.
  Land(buffer, "ij");
  EXPECT_EQ(View(buffer.data()), "abcdefghij");

  buffer.consume(3);
  EXPECT_EQ(View(buffer.data()), "defghij");
  EXPECT_TRUE(buffer.holding());
  buffer.consume(7);
  EXPECT_FALSE(buffer.holding()) << "the last byte consumed gives the buffer back";
  EXPECT_TRUE(buffer.data().empty());

  buffer.Keep("", 0);
  EXPECT_FALSE(buffer.holding()) << "nothing to keep takes no buffer";
}

TEST(ReadBuffer, AReadThatBringsNothingKeepsNothing) {
  ReadBuffer buffer(16);
  boost::asio::mutable_buffer target = buffer.prepare();
  EXPECT_TRUE(buffer.holding());
  EXPECT_EQ(target.size(), 16u);
  buffer.commit(0);
  EXPECT_FALSE(buffer.holding());

  Land(buffer, "wxyz");
  buffer.prepare();
  buffer.commit(0);
  EXPECT_EQ(View(buffer.data()), "wxyz") << "an empty read keeps the bytes held";
}

TEST(ReadBuffer, MovesUnparsedBytesToTheFrontWhenFull) {
  ReadBuffer buffer(8);
  Land(buffer, "01234567");
  buffer.consume(5);
  boost::asio::mutable_buffer target = buffer.prepare();
  EXPECT_EQ(target.size(), 5u);
  std::memcpy(target.data(), "89abc", 5);
  buffer.commit(5);
  EXPECT_EQ(View(buffer.data()), "56789abc");
}

}  // namespace
