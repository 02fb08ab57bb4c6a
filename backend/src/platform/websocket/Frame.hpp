#pragma once
// RFC 6455 frame vocabulary shared by the parser, the connection and the tests: opcodes, close codes,
// the text of a received close, and the encoding of an outgoing frame header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// The type of a whole data message.
enum class MessageType : std::uint8_t { Text = 0x1, Binary = 0x2 };

namespace closecode {
inline constexpr int Normal = 1000;
inline constexpr int GoingAway = 1001;
inline constexpr int ProtocolError = 1002;
inline constexpr int NoStatus = 1005;
inline constexpr int Abnormal = 1006;
inline constexpr int MessageTooBig = 1009;
}  // namespace closecode

// RFC 6455 5.5: control frames carry at most 125 payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;

// Close codes a peer may send (RFC 6455 7.4.1 and the registered 1012/1013; 3000-4999 are for
// libraries and applications). 1004-1006 and 1015 are reserved for local use and refused.
bool IsValidReceivedCloseCode(int code);

// The text of a read that ended with the peer's close: "websocket: close 1001 (going away)",
// with ": " and the reason when one was given.
std::string CloseErrorText(int code, std::string_view reason);

// The payload of a close frame: the code big-endian and the reason; empty for 1005 (no status),
// which must never be sent on the wire.
std::string FormatCloseMessage(int code, std::string_view reason);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUtf8(std::string_view text);

// Header of one final, unmasked frame of the given opcode and payload length: 2, 4 or 10 bytes.
struct FrameHead {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};
FrameHead EncodeFrameHead(Opcode opcode, std::uint64_t payloadLength);

}  // namespace platform::websocket
