#pragma once
#include <string>

#include "platform/http/Handler.hpp"

namespace app {

// The handler of "/ws": upgrades the request to a WebSocket connection and serves it as a strict
// request and reply loop (read one message, decode, dispatch, write at most one reply of the
// request's own message type) until a read or a write fails. The face URL and port are the
// backend's address, held for the life of the process.
platform::http::Handler wsHandler(std::string VQ_FACE_URL, std::string VQ_FACE_PORT);

}  // namespace app
