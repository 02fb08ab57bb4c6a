#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/Error.hpp"
#include "platform/json/Written.hpp"

namespace utils {

// What the relay hands on: the reply's written form for the merge, read once from the reply text.
struct BackEndReply {
  // Absent for the text null and for the empty reply of a method other than "get" and "post".
  std::optional<platform::json::WrittenObject> object;
};

// Relays one gateway request to the backend service: GET or POST to faceUrl + facePort + "/" +
// controller. Returns the reply and an error value; holds only the calling coroutine, on its loop.
// The answer is tested as IsJSON does, by the same read that prepares it for the merge.
boost::asio::awaitable<std::pair<BackEndReply, platform::Error>> BackEndRequest(std::string faceUrl,
                                                                                std::string facePort,
                                                                                std::string controller,
                                                                                std::string method, std::string data);

}  // namespace utils
