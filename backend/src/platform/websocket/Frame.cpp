/*
 * Stateless helpers for the WebSocket wire format, with no shared data between them. On the
 * receiving side they judge a peer's close code, check UTF-8 strictly and word a close as error
 * text. On the sending side they build a close payload and the header that goes before an unmasked
 * payload. FrameParser applies the code check and then the UTF-8 check to a close frame that
 * carries a code.
 */
#include "platform/websocket/Frame.hpp"

namespace platform::websocket {

bool IsValidReceivedCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013: return true;
    default: return false;
  }
}

namespace {
// Covers 1005, 1006 and 1015 too, which no peer may send but which can still be worded locally.
// Codes without an entry, such as 1012 or 3000, show the bare number.
std::string_view CloseSuffix(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1015: return " (TLS handshake error)";
    default: return "";
  }
}
}  // namespace

std::string CloseErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close ";
  text += std::to_string(code);
  text += CloseSuffix(code);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

std::string FormatCloseMessage(int code, std::string_view reason) {
  if (code == closecode::NoStatus) return {};
  std::string payload;
  payload.reserve(2 + reason.size());
  // High byte first: 1000 is 0x03E8, so the payload starts with 03 E8. The reason is not shortened
  // here, so it must stay within 123 bytes for the whole to fit a control frame.
  payload.push_back(static_cast<char>((code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return payload;
}

bool ValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so all of
    // them end in the final refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read: a sequence cut off by the end of the text is invalid.
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n;
  }
  return true;
}

FrameHead EncodeFrameHead(Opcode opcode, std::uint64_t length) {
  FrameHead h;
  // 0x80 marks the frame as final. The mask bit, the top bit of the second byte, stays clear in
  // all three forms.
  h.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (length <= 125) {
    h.bytes[1] = static_cast<std::uint8_t>(length);
    h.size = 2;
  } else if (length <= 0xFFFF) {
    // 126 announces a 16-bit big-endian length: 300 becomes 126, 01, 2C.
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<std::uint8_t>(length >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(length);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    h.size = 10;
  }
  return h;
}

}  // namespace platform::websocket
