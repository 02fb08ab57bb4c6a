#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "platform/Error.hpp"

namespace utils {
// Relays one gateway request to the backend service: GET or POST to faceUrl + facePort + "/" +
// controller. Returns the reply text and an error value; holds only the calling coroutine.
boost::asio::awaitable<std::pair<std::string, platform::Error>> BackEndRequest(
    std::string faceUrl, std::string facePort, std::string controller, std::string method, std::string data);
}  // namespace utils
