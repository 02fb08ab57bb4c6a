// The frame parser over a table of client byte streams, each fed whole and again split into two and
// three chunks at every offset: the events must not depend on how the bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameBytes.hpp"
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
        case E::Ping:
          out.push_back("ping:" + std::string(parser.control()));
          break;
        case E::Pong:
          out.push_back("pong:" + std::string(parser.control()));
          break;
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
        default:
          break;
      }
    }
    start = end;
  }
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> events;
  std::uint64_t limit = 0;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::vector<Case> Cases() {
  return {
      {"text", Text("hello"), {"text:hello"}},
      {"binary", Binary(std::string("\0\1\2", 3)), {std::string("binary:\0\1\2", 10)}},
      {"empty text", Text(""), {"text:"}},
      {"16-bit length", Text(Repeat('a', 200)), {"text:" + Repeat('a', 200)}},
      {"64-bit length", Binary(Repeat('b', 70000)), {"binary:" + Repeat('b', 70000)}},
      {"non-minimal length form", Frame({.opcode = 1, .lengthForm = 127}, "hi"), {"text:hi"}},
      {"fragments joined, control frames between them",
       Text("Hel", false) + Ping("p") + Cont("", false) + Pong("q") + Cont("lo!"),
       {"ping:p", "pong:q", "text:Hello!"}},
      {"binary fragments", Binary("ab", false) + Cont("cd"), {"binary:abcd"}},
      {"pipelined messages", Text("one") + Binary("two") + Text(""), {"text:one", "binary:two", "text:"}},
      {"empty ping", Ping(""), {"ping:"}},
      {"ping of 125 bytes", Ping(Repeat('p', 125)), {"ping:" + Repeat('p', 125)}},
      {"close with code", CloseCode(1001), {"close:1001:"}},
      {"close with reason", CloseCode(1000, "bye \xC3\xA9"), {"close:1000:bye \xC3\xA9"}},
      {"close without payload", Close(""), {"close:1005:"}},
      {"close with one byte", Close("x"), {"close:1005:"}},
      {"close codes accepted", CloseCode(1012) + CloseCode(1013) + CloseCode(3000) + CloseCode(4999),
       {"close:1012:", "close:1013:", "close:3000:", "close:4999:"}},
      {"text not checked for UTF-8", Text("\xFF\xFE"), {"text:\xFF\xFE"}},

      {"RSV1", Frame({.rsv = 0x40}, "x"), {"error:unexpected reserved bits 0x40:1002"}},
      {"RSV2 and RSV3", Frame({.rsv = 0x30}, "x"), {"error:unexpected reserved bits 0x30:1002"}},
      {"reserved bit before mask check", Frame({.rsv = 0x10, .masked = false}, "x"),
       {"error:unexpected reserved bits 0x10:1002"}},
      {"continuation first", Cont("x"), {"error:continuation after final message frame:1002"}},
      {"continuation after final frame", Text("a") + Cont("b"),
       {"text:a", "error:continuation after final message frame:1002"}},
      {"new message inside fragmented one", Text("a", false) + Binary("b"),
       {"error:message start before final message frame:1002"}},
      {"opcode 3", Frame({.opcode = 3}, ""), {"error:unknown opcode 3:1002"}},
      {"opcode 7", Frame({.opcode = 7}, ""), {"error:unknown opcode 7:1002"}},
      {"opcode 11", Frame({.opcode = 11}, ""), {"error:unknown opcode 11:1002"}},
      {"opcode 15 unmasked", Frame({.opcode = 15, .masked = false}, ""), {"error:unknown opcode 15:1002"}},
      {"long ping, judged on the first two bytes", std::string("\x89\xFE", 2),
       {"error:control frame length > 125:1002"}},
      {"long close", Frame({.opcode = 8}, Repeat('c', 126)), {"error:control frame length > 125:1002"}},
      {"length before final bit", Frame({.opcode = 9, .fin = false}, Repeat('c', 126)),
       {"error:control frame length > 125:1002"}},
      {"fragmented ping", Frame({.opcode = 9, .fin = false}, "x"), {"error:control frame not final:1002"}},
      {"unmasked text", Frame({.masked = false}, "hi"), {"error:incorrect mask flag:1002"}},
      {"unmasked after extended length", std::string("\x81\x7E\x00\xC8", 4),
       {"error:incorrect mask flag:1002"}},
      {"unmasked pong", Frame({.opcode = 10, .masked = false}, ""), {"error:incorrect mask flag:1002"}},
      {"close code 1005", CloseCode(1005), {"error:invalid close code:1002"}},
      {"close code 1006", CloseCode(1006), {"error:invalid close code:1002"}},
      {"close code 1004", CloseCode(1004), {"error:invalid close code:1002"}},
      {"close code 1014", CloseCode(1014), {"error:invalid close code:1002"}},
      {"close code 1015", CloseCode(1015), {"error:invalid close code:1002"}},
      {"close code 999", CloseCode(999), {"error:invalid close code:1002"}},
      {"close code 2999", CloseCode(2999), {"error:invalid close code:1002"}},
      {"close code 5000", CloseCode(5000), {"error:invalid close code:1002"}},
      {"close reason not UTF-8", CloseCode(1000, "\xC0\xAF"), {"error:invalid utf8 payload in close frame:1002"}},
      {"close reason with surrogate", CloseCode(1000, "\xED\xA0\x80"),
       {"error:invalid utf8 payload in close frame:1002"}},

      {"message at the limit", Text(Repeat('x', 10)), {"text:" + Repeat('x', 10)}, 10},
      {"frame above the limit", Text(Repeat('x', 11)), {"error:read limit exceeded:1009"}, 10},
      {"fragments above the limit", Text(Repeat('x', 6), false) + Cont(Repeat('y', 5)),
       {"error:read limit exceeded:1009"}, 10},
      {"limit counts per message", Text(Repeat('x', 8)) + Text(Repeat('y', 8)),
       {"text:" + Repeat('x', 8), "text:" + Repeat('y', 8)}, 10},
      {"huge 64-bit length", std::string("\x82\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x02\x03\x04", 14),
       {"error:read limit exceeded:1009"}, 32u << 20},
      {"control frames not counted", Text(Repeat('x', 5), false) + Ping(Repeat('p', 100)) + Cont(Repeat('y', 5)),
       {"ping:" + Repeat('p', 100), "text:" + Repeat('x', 5) + Repeat('y', 5)}, 10},
  };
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

INSTANTIATE_TEST_SUITE_P(Frames, FrameParserTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name;
                           for (char ch : std::string(param.param.name)) {
                             name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           }
                           return name;
                         });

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

}  // namespace
