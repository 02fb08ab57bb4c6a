/*
 * Checks the WebSocket frame helpers against fixed tables: encoded head bytes, close error text,
 * accepted close codes, close payloads and UTF-8 validity. Each test calls one function directly,
 * with no connection or parser, so no fixture or order of tests is needed.
 */
#include <gtest/gtest.h>

#include "platform/websocket/Frame.hpp"

using namespace platform::websocket;

namespace {

std::string HeadHex(Opcode op, std::uint64_t n) {
  FrameHead h = EncodeFrameHead(op, n);
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < h.size; ++i) {
    // Zero padding gives every byte two digits, so 0x05 shows as 05 in 8a05; buf has room for them
    // and the terminator.
    std::snprintf(buf, sizeof buf, "%02x", h.bytes[i]);
    out += buf;
  }
  return out;
}

// A length up to 125 sits in the second byte itself. 126 and 127 there announce a longer field:
// 126 becomes 7e and two bytes, 65536 becomes 7f and eight, high byte first.
TEST(Frame, HeadUsesTheShortestLengthForm) {
  struct {
    Opcode op;
    std::uint64_t n;
    const char* hex;
  } cases[] = {
      {Opcode::Text, 0, "8100"},           {Opcode::Binary, 0, "8200"},
      {Opcode::Text, 125, "817d"},         {Opcode::Text, 126, "817e007e"},
      {Opcode::Binary, 65535, "827effff"}, {Opcode::Binary, 65536, "827f0000000000010000"},
      {Opcode::Close, 2, "8802"},          {Opcode::Pong, 5, "8a05"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadHex(c.op, c.n), c.hex) << c.n;
}

TEST(Frame, CloseErrorTextCarriesSuffixAndReason) {
  struct {
    int code;
    const char* reason;
    const char* text;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},
      {1013, "later", "websocket: close 1013: later"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {4000, "app: done", "websocket: close 4000: app: done"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloseErrorText(c.code, c.reason), c.text);
}

// Walking every code meets both sides of each range edge: 1003 passes and 1004 fails, 2999 fails
// and 3000 passes.
TEST(Frame, ReceivedCloseCodes) {
  for (int code = 0; code < 6000; ++code) {
    bool expected = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
    EXPECT_EQ(IsValidReceivedCloseCode(code), expected) << code;
  }
}

TEST(Frame, CloseMessagePayload) {
  // The code leads as two bytes, high byte first: 1001 is 0x03E9.
  EXPECT_EQ(FormatCloseMessage(1001, ""), std::string("\x03\xE9", 2));
  EXPECT_EQ(FormatCloseMessage(1002, "incorrect mask flag"), std::string("\x03\xEA", 2) + "incorrect mask flag");
  EXPECT_EQ(FormatCloseMessage(1005, "ignored"), "");  // 1005 never goes on the wire
}

// The refused rows cover cut-off sequences, a lone continuation byte, overlong forms (C0 AF would
// be a slash), a surrogate (ED A0 80 is U+D800) and values past U+10FFFF, which F4 8F BF BF
// encodes.
TEST(Frame, Utf8Validation) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},
      {"a\xE2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
}

}  // namespace
