/*
 * Pairs client bytes, built with the frame helpers, with the list of events that reading them must
 * produce, in order. An event is written as its kind and content, such as `text:hello`,
 * `close:1001:` with an empty reason, or `error:` with message and close code. Where a case holds
 * an error, it is the last event. Several cases break two rules at once and so fix which check
 * comes first.
 */
#pragma once
// The table of client byte streams and the events the frame layer must report for each: valid
// frames, fragmented messages, control frames and every protocol error with its close code. The
// frame parser's test and the connection's test both run it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "FrameBytes.hpp"

namespace wsframes {

// One row of the table. `input` is the complete byte stream, and `events` must match in number and
// order as well as in content.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> events;
  // Largest message size in bytes. Rows that leave it at 0 include a message of 70000 bytes that
  // has to be delivered, so whoever runs the table must take 0 as no limit.
  std::uint64_t limit = 0;
};

// Test failures name the case, not its bytes.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The test's name: the case's name with every character but letters and digits as '_'.
inline std::string TestName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  // gtest accepts only letters, digits and underscores here and wants each name to be unique, so
  // two cases must not differ in punctuation alone: "close code 999" becomes `close_code_999`. The
  // cast is needed because `isalnum` is undefined for negative char values.
  for (char ch : std::string(info.param.name)) name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return name;
}

inline std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Returns a fresh table on each call, with accepted streams first, then protocol errors, then the
// size limit. New rows need a name that stays unique after `TestName`.
inline std::vector<Case> Cases() {
  // Literals with a zero byte carry an explicit length, as in `binary:` plus three bytes, which
  // makes 10. On precedence, reserved bits and unknown opcodes are reported before a missing mask,
  // and a control frame's length before its final bit. With a limit of 10, fragments of 6 and 5
  // bytes fail because they add up to 11, while two messages of 8 pass because the count starts
  // again. Pings do not count. The huge length comes without payload, so it has to be refused from
  // the header alone.
  return {
      {"text", Text("hello"), {"text:hello"}},
      {"binary", Binary(std::string("\0\1\2", 3)), {std::string("binary:\0\1\2", 10)}},
      {"empty text", Text(""), {"text:"}},
      {"text of 125 bytes", Text(Repeat('t', 125)), {"text:" + Repeat('t', 125)}},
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
      {"close codes accepted",
       CloseCode(1012) + CloseCode(1013) + CloseCode(3000) + CloseCode(4999),
       {"close:1012:", "close:1013:", "close:3000:", "close:4999:"}},
      {"text not checked for UTF-8", Text("\xFF\xFE"), {"text:\xFF\xFE"}},

      {"RSV1", Frame({.rsv = 0x40}, "x"), {"error:unexpected reserved bits 0x40:1002"}},
      {"RSV2 and RSV3", Frame({.rsv = 0x30}, "x"), {"error:unexpected reserved bits 0x30:1002"}},
      {"reserved bit before mask check",
       Frame({.rsv = 0x10, .masked = false}, "x"),
       {"error:unexpected reserved bits 0x10:1002"}},
      {"continuation first", Cont("x"), {"error:continuation after final message frame:1002"}},
      {"continuation after final frame",
       Text("a") + Cont("b"),
       {"text:a", "error:continuation after final message frame:1002"}},
      {"new message inside fragmented one",
       Text("a", false) + Binary("b"),
       {"error:message start before final message frame:1002"}},
      {"opcode 3", Frame({.opcode = 3}, ""), {"error:unknown opcode 3:1002"}},
      {"opcode 7", Frame({.opcode = 7}, ""), {"error:unknown opcode 7:1002"}},
      {"opcode 11", Frame({.opcode = 11}, ""), {"error:unknown opcode 11:1002"}},
      {"opcode 15 unmasked", Frame({.opcode = 15, .masked = false}, ""), {"error:unknown opcode 15:1002"}},
      {"long ping, judged on the first two bytes",
       std::string("\x89\xFE", 2),
       {"error:control frame length > 125:1002"}},
      {"long close", Frame({.opcode = 8}, Repeat('c', 126)), {"error:control frame length > 125:1002"}},
      {"length before final bit",
       Frame({.opcode = 9, .fin = false}, Repeat('c', 126)),
       {"error:control frame length > 125:1002"}},
      {"fragmented ping", Frame({.opcode = 9, .fin = false}, "x"), {"error:control frame not final:1002"}},
      {"unmasked text", Frame({.masked = false}, "hi"), {"error:incorrect mask flag:1002"}},
      {"unmasked after extended length", std::string("\x81\x7E\x00\xC8", 4), {"error:incorrect mask flag:1002"}},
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
      {"close reason with surrogate",
       CloseCode(1000, "\xED\xA0\x80"),
       {"error:invalid utf8 payload in close frame:1002"}},

      {"message at the limit", Text(Repeat('x', 10)), {"text:" + Repeat('x', 10)}, 10},
      {"frame above the limit", Text(Repeat('x', 11)), {"error:read limit exceeded:1009"}, 10},
      {"fragments above the limit",
       Text(Repeat('x', 6), false) + Cont(Repeat('y', 5)),
       {"error:read limit exceeded:1009"},
       10},
      {"limit counts per message",
       Text(Repeat('x', 8)) + Text(Repeat('y', 8)),
       {"text:" + Repeat('x', 8), "text:" + Repeat('y', 8)},
       10},
      {"huge 64-bit length",
       std::string("\x82\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x02\x03\x04", 14),
       {"error:read limit exceeded:1009"},
       32u << 20},
      {"control frames not counted",
       Text(Repeat('x', 5), false) + Ping(Repeat('p', 100)) + Cont(Repeat('y', 5)),
       {"ping:" + Repeat('p', 100), "text:" + Repeat('x', 5) + Repeat('y', 5)},
       10},
  };
}

}  // namespace wsframes
