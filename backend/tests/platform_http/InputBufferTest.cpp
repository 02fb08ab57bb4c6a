#include "platform/http/InputBuffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace http = platform::http;

namespace {

void Fill(http::InputBuffer& in, const std::string& bytes) {
  char* at = in.prepare();
  ASSERT_GE(in.room(), http::InputBuffer::kChunk);
  std::memcpy(at, bytes.data(), bytes.size());
  in.commit(bytes.size());
}

}  // namespace

// Unparsed bytes stay in order across reads, partial consumption and growth; a buffer goes back to
// the thread's stock only once everything in it was parsed, and the next reader takes it from there.
TEST(InputBuffer, KeepsUnparsedBytesAndReusesBuffers) {
  {
    http::InputBuffer in;
    EXPECT_TRUE(in.empty());
    Fill(in, "GET / HTTP/1.1\r\n");
    const std::size_t spares = http::InputBuffer::SpareCount();
    in.consume(4);
    EXPECT_EQ(in.data(), "/ HTTP/1.1\r\n");
    in.release();  // bytes left: kept
    EXPECT_EQ(in.data(), "/ HTTP/1.1\r\n");
    EXPECT_EQ(http::InputBuffer::SpareCount(), spares);

    // More than a buffer's worth in all: the earlier bytes move to the front, the buffer grows.
    const std::string big(http::InputBuffer::kChunk, 'x');
    Fill(in, big);
    EXPECT_EQ(in.data(), "/ HTTP/1.1\r\n" + big);
    EXPECT_EQ(in.take(), "/ HTTP/1.1\r\n" + big);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(http::InputBuffer::SpareCount(), spares);  // a grown buffer is not kept

    Fill(in, "abc");
    in.consume(3);
    EXPECT_TRUE(in.empty());
    in.release();
    EXPECT_EQ(http::InputBuffer::SpareCount(), spares + 1);
    Fill(in, "next");
    EXPECT_EQ(http::InputBuffer::SpareCount(), spares);  // taken from the stock again
    EXPECT_EQ(in.data(), "next");
    const std::size_t before = http::InputBuffer::SpareCount();
    {
      http::InputBuffer other;
      Fill(other, "unparsed");
    }
    // Destroyed with bytes unparsed: that buffer is freed, not kept.
    EXPECT_EQ(http::InputBuffer::SpareCount(), before == 0 ? 0 : before - 1);
  }
}
