/*
 * Builds raw WebSocket frames as strings: two header bytes, a longer length if needed, the mask
 * key, then the payload XORed with it. The helpers for each frame kind pick opcode and final bit
 * and leave the rest to the defaults of `FrameFields`. Nothing is validated, so tests can also
 * build frames that break the protocol.
 */
#pragma once
// Builds frames the way a client sends them, for the tests of the frame layer.
#include <cstdint>
#include <string>
#include <string_view>

namespace wsframes {

struct FrameFields {
  std::uint8_t opcode = 0x1;
  bool fin = true;
  std::uint8_t rsv = 0;  // bits 0x70 of the first byte
  bool masked = true;
  std::uint32_t key = 0x37FA213D;
  int lengthForm = 0;  // 0: shortest; 126 or 127: force that form
};

inline std::string Frame(const FrameFields& s, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((s.fin ? 0x80 : 0) | s.rsv | s.opcode));
  const std::uint64_t n = payload.size();
  const char mask = s.masked ? static_cast<char>(0x80) : 0;
  // 125 bytes still fit the second header byte, 126 to 65535 take two more bytes, and anything
  // longer takes eight. A forced form may be longer than needed.
  int form = s.lengthForm != 0 ? s.lengthForm : (n <= 125 ? 0 : n <= 0xFFFF ? 126 : 127);
  if (form == 0) {
    out.push_back(static_cast<char>(mask | n));
  } else if (form == 126) {
    out.push_back(static_cast<char>(mask | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  const char key[4] = {static_cast<char>(s.key >> 24), static_cast<char>(s.key >> 16), static_cast<char>(s.key >> 8),
                       static_cast<char>(s.key)};
  if (s.masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The four key bytes repeat, so payload byte 4 meets `key[0]` again.
    out.push_back(s.masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
  }
  return out;
}

inline std::string Text(std::string_view p, bool fin = true) { return Frame({.opcode = 0x1, .fin = fin}, p); }
inline std::string Binary(std::string_view p, bool fin = true) { return Frame({.opcode = 0x2, .fin = fin}, p); }
inline std::string Cont(std::string_view p, bool fin = true) { return Frame({.opcode = 0x0, .fin = fin}, p); }
inline std::string Ping(std::string_view p) { return Frame({.opcode = 0x9}, p); }
inline std::string Pong(std::string_view p) { return Frame({.opcode = 0xA}, p); }
inline std::string Close(std::string_view p) { return Frame({.opcode = 0x8}, p); }
inline std::string CloseCode(int code, std::string_view reason = {}) {
  // High byte first: 1001 becomes 0x03, 0xE9.
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code)};
  p.append(reason);
  return Close(p);
}

}  // namespace wsframes
