#pragma once
#include "platform/websocket/Upgrade.hpp"

namespace app {

// The one set of upgrade settings of the process: fixed before the first connection, read by every
// upgrade on "/ws", never changed.
extern const platform::websocket::Upgrader upgrader;

// One incoming gateway message may hold at most this many bytes (all fragments together).
inline constexpr std::uint64_t GatewayReadLimit = 32u << 20;

}  // namespace app
