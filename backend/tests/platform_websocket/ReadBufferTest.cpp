// The read buffer holds memory only while it holds bytes: reads land in the lender's idle store,
// move into a staging buffer as they are committed, and the buffer goes back with the last byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/websocket/ReadBuffer.hpp"

using platform::websocket::ReadBuffer;

namespace {

std::string_view View(std::span<char> bytes) { return {bytes.data(), bytes.size()}; }

void Land(ReadBuffer& buffer, std::span<char> idle, std::string_view bytes) {
  boost::asio::mutable_buffer target = buffer.prepare(idle);
  ASSERT_GE(target.size(), bytes.size());
  std::memcpy(target.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
}

TEST(ReadBuffer, HoldsNothingWhileIdleAndLendsBackTheStore) {
  ReadBuffer buffer(64);
  std::array<char, 8> idle{};
  EXPECT_FALSE(buffer.holding());
  EXPECT_TRUE(buffer.data().empty());

  boost::asio::mutable_buffer target = buffer.prepare(idle);
  EXPECT_EQ(target.data(), idle.data()) << "an idle read lands in the lent store";
  EXPECT_FALSE(buffer.holding());
  std::memcpy(target.data(), "abcdefgh", 8);
  buffer.commit(8);
  EXPECT_TRUE(buffer.holding());
  idle.fill('x');  // the lender reuses its store at once
  EXPECT_EQ(View(buffer.data()), "abcdefgh");

  // More bytes go after the held ones, not into the store.
  Land(buffer, idle, "ij");
  EXPECT_EQ(View(buffer.data()), "abcdefghij");

  buffer.consume(3);
  EXPECT_EQ(View(buffer.data()), "defghij");
  EXPECT_TRUE(buffer.holding());
  buffer.consume(7);
  EXPECT_FALSE(buffer.holding()) << "the last byte consumed gives the buffer back";
  EXPECT_TRUE(buffer.data().empty());
}

TEST(ReadBuffer, TakesAStagingBufferWhenNoStoreIsLent) {
  ReadBuffer buffer(16);
  boost::asio::mutable_buffer target = buffer.prepare({});
  EXPECT_TRUE(buffer.holding());
  EXPECT_EQ(target.size(), 16u);
  buffer.commit(0);  // a read that brought nothing keeps nothing
  EXPECT_FALSE(buffer.holding());

  std::array<char, 4> idle{};
  Land(buffer, idle, "wxyz");
  EXPECT_NE(buffer.prepare(idle).data(), idle.data()) << "while bytes are held, reads go after them";
  buffer.commit(0);
  EXPECT_EQ(View(buffer.data()), "wxyz") << "an empty read keeps the bytes held";
  // An empty commit after landing in the store keeps nothing either.
  ReadBuffer other(16);
  other.prepare(idle);
  other.commit(0);
  EXPECT_FALSE(other.holding());
}

TEST(ReadBuffer, MovesUnparsedBytesToTheFrontWhenFull) {
  ReadBuffer buffer(8);
  Land(buffer, {}, "01234567");
  buffer.consume(5);
  boost::asio::mutable_buffer target = buffer.prepare({});
  EXPECT_EQ(target.size(), 5u);
  std::memcpy(target.data(), "89abc", 5);
  buffer.commit(5);
  EXPECT_EQ(View(buffer.data()), "56789abc");
}

}  // namespace
