#pragma once
// The buffers a loop thread lends to the gateway connection it is serving: bytes are read into
// the receive buffer and parsed where they lie, short frames are joined in the send buffer. A
// connection holds neither while it waits.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace platform::websocket {

// A frame of at most this many bytes is copied into the send buffer and written in one piece; a
// longer one is written from where its parts are.
inline constexpr std::size_t kJoinedWriteMax = 4096;

// The receive buffer, at most `size` bytes of it (the connection's own buffer size, so that what
// is left after parsing always fits there).
inline std::span<char> LoopReceiveBuffer(std::size_t size) {
  thread_local std::array<char, 64 * 1024> buffer;
  return {buffer.data(), std::min(size, buffer.size())};
}

inline std::span<char> LoopSendBuffer() {
  thread_local std::array<char, kJoinedWriteMax> buffer;
  return buffer;
}

}  // namespace platform::websocket
