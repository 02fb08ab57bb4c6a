#pragma once
// The buffers a loop lends to the gateway connection it is serving (see LoopState): bytes are read
// into the receive buffer and parsed where they lie, short frames are joined in the send buffer. A
// connection holds neither while it waits.
#include <algorithm>
#include <cstddef>
#include <span>

#include "platform/LoopState.hpp"

namespace platform::websocket {

// A frame of at most this many bytes is copied into the send buffer and written in one piece; a
// longer one is written from where its parts are.
inline constexpr std::size_t kJoinedWriteMax = LoopState::kSendBufferSize;

// The receive buffer, at most `size` bytes of it (the connection's own buffer size, so that what
// is left after parsing always fits there).
inline std::span<char> LoopReceiveBuffer(std::size_t size) {
  const std::span<char> buffer = LoopState::Current().receiveBuffer();
  return buffer.first(std::min(size, buffer.size()));
}

inline std::span<char> LoopSendBuffer() { return LoopState::Current().sendBuffer(); }

}  // namespace platform::websocket
