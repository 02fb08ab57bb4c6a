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

// Where the buffer's bytes are: a buffer taken from the stock again is the same memory.
const char* At(const http::InputBuffer& in) { return in.data().data(); }

}  // namespace

// Unparsed bytes stay in order across reads, partial consumption and growth; a buffer goes back to
// the thread's stock only once everything in it was parsed, and the next reader takes it from there.
// The stock hands out the buffer given back last, so the buffer a reader gets shows what was kept.
TEST(InputBuffer, KeepsUnparsedBytesAndReusesBuffers) {
  // Buffers parsed to the end go back to the stock.
  http::InputBuffer first, second, third;
  Fill(first, "abc");
  Fill(second, "def");
  Fill(third, "ghi");
  const char* firstAt = At(first);
  const char* secondAt = At(second);
  const char* thirdAt = At(third);
  third.consume(3);
  third.release();
  first.consume(3);
  first.release();
  second.consume(3);
  EXPECT_TRUE(second.empty());
  second.release();

  http::InputBuffer in;
  Fill(in, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(At(in), secondAt);  // taken from the stock again
  in.consume(4);
  EXPECT_EQ(in.data(), "/ HTTP/1.1\r\n");
  in.release();  // bytes left: kept
  EXPECT_EQ(in.data(), "/ HTTP/1.1\r\n");

  // More than a buffer's worth in all: the earlier bytes move to the front, the buffer grows.
  const std::string big(http::InputBuffer::kChunk, 'x');
  Fill(in, big);
  EXPECT_EQ(in.data(), "/ HTTP/1.1\r\n" + big);
  EXPECT_EQ(in.take(), "/ HTTP/1.1\r\n" + big);
  EXPECT_TRUE(in.empty());
  // The grown buffer was not kept: the next reader gets the one the stock had on top.
  Fill(in, "next");
  EXPECT_EQ(At(in), firstAt);
  EXPECT_EQ(in.data(), "next");
  in.consume(4);
  in.release();  // back again, on top
  {
    http::InputBuffer other;
    Fill(other, "unparsed");
    EXPECT_EQ(At(other), firstAt);
  }
  // Destroyed with bytes unparsed: that buffer was freed, not kept; the stock's top is the one below.
  http::InputBuffer last;
  Fill(last, "x");
  EXPECT_EQ(At(last), thirdAt);
}
