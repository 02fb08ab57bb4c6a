// The frame parser over a table of client byte streams, each fed whole and again split into two and
// three chunks at every offset: the events must not depend on how the bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameBytes.hpp"
#include "FrameCases.hpp"
#include "platform/websocket/FrameParser.hpp"

using platform::websocket::FrameParser;
using platform::websocket::MessageType;
using namespace wsframes;

namespace {

// Runs the parser over the chunks and returns one line per event, stopping at the first error.
std::vector<std::string> Trace(const std::string& input, const std::vector<std::size_t>& cuts,
                               std::uint64_t limit = 0) {
  FrameParser parser(limit);
  std::vector<std::string> out;
  std::string message;
  std::string bytes = input;  // the parser unmasks in place
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (std::size_t end : ends) {
    std::size_t off = start;
    for (;;) {
      std::size_t used = 0;
      auto ev = parser.Next(bytes.data() + off, end - off, used);
      EXPECT_LE(used, end - off);
      off += used;
      using E = FrameParser::Event;
      if (ev == E::NeedMore) {
        EXPECT_EQ(off, end);
        break;
      }
      switch (ev) {
        case E::Data:
          EXPECT_FALSE(parser.data().empty());
          message.append(parser.data());
          break;
        case E::MessageEnd:
          out.push_back((parser.messageType() == MessageType::Text ? "text:" : "binary:") + message);
          message.clear();
          break;
        case E::Ping: out.push_back("ping:" + std::string(parser.control())); break;
        case E::Pong: out.push_back("pong:" + std::string(parser.control())); break;
        case E::Close:
          out.push_back("close:" + std::to_string(parser.closeCode()) + ":" + std::string(parser.closeReason()));
          break;
        case E::Error: {
          out.push_back("error:" + std::string(parser.error()) + ":" + std::to_string(parser.errorCloseCode()));
          std::size_t again = 99;
          EXPECT_EQ(parser.Next(bytes.data() + off, end - off, again), E::Error);
          EXPECT_EQ(again, 0u);
          return out;
        }
        default: break;
      }
    }
    start = end;
  }
  return out;
}

class FrameParserTable : public ::testing::TestWithParam<Case> {};

TEST_P(FrameParserTable, SameEventsHoweverTheBytesAreSplit) {
  const Case& c = GetParam();
  EXPECT_EQ(Trace(c.input, {}, c.limit), c.events) << "whole";
  const std::size_t n = c.input.size();
  for (std::size_t i = 0; i <= n; ++i) {
    ASSERT_EQ(Trace(c.input, {i}, c.limit), c.events) << "split at " << i;
  }
  if (n > 300) return;
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = i; j <= n; ++j) {
      ASSERT_EQ(Trace(c.input, {i, j}, c.limit), c.events) << "split at " << i << " and " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameParserTable, ::testing::ValuesIn(Cases()), wsframes::TestName);

TEST(FrameParser, ByteByByteWithUnalignedMaskPositions) {
  // Payload chunks of every length from 1 to 17 bytes keep the mask phase across chunks.
  std::string payload;
  for (int i = 0; i < 300; ++i) payload.push_back(static_cast<char>(i * 7));
  std::string bytes = Binary(payload);
  for (std::size_t step = 1; step <= 17; ++step) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < bytes.size(); at += step) cuts.push_back(at);
    EXPECT_EQ(Trace(bytes, cuts), std::vector<std::string>{"binary:" + payload}) << step;
  }
}

// The control-payload store is held only from the start of a control payload until the reader
// releases it; a release while a payload is still being collected keeps it.
TEST(FrameParser, HoldsAControlStoreOnlyWhileAControlPayloadIsInUse) {
  FrameParser parser;
  std::string bytes = Text("hi") + Ping("") + Ping("abc");
  std::size_t used = 0;
  std::size_t off = 0;
  const auto next = [&](std::size_t n) {
    const auto ev = parser.Next(bytes.data() + off, n, used);
    off += used;
    return ev;
  };
  using E = FrameParser::Event;
  EXPECT_EQ(next(Text("hi").size()), E::Data);
  EXPECT_EQ(next(0), E::MessageEnd);
  EXPECT_FALSE(parser.holdingControl()) << "data frames need no store";
  EXPECT_EQ(next(Ping("").size()), E::Ping);
  EXPECT_FALSE(parser.holdingControl()) << "an empty control payload needs no store";
  EXPECT_EQ(next(Ping("abc").size() - 1), E::NeedMore);
  EXPECT_TRUE(parser.holdingControl());
  parser.ReleaseControl();
  EXPECT_TRUE(parser.holdingControl()) << "kept while the payload is being collected";
  EXPECT_EQ(next(1), E::Ping);
  EXPECT_EQ(parser.control(), "abc");
  parser.ReleaseControl();
  EXPECT_FALSE(parser.holdingControl());
}

}  // namespace
