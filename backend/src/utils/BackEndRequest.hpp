#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <optional>
#include <string>

#include "platform/Error.hpp"
#include "platform/json/Written.hpp"

namespace utils {

// What the relay hands on: the reply's written form for the merge, read once from the reply text.
struct BackEndReply {
  // Absent for the text null and for the empty reply of a method other than "get" and "post".
  std::optional<platform::json::WrittenObject> object;
};

// Relays one gateway request to the backend service: GET or POST to faceUrl + facePort + "/" +
// controller; a method other than "get" and "post" sends nothing and gives an empty reply without
// error. The answer is tested as IsJSON does, by the same read that prepares it for the merge.
// A request that got no answer prints "Error response from back... " and the error on standard
// output; a POST's accepted answer prints "BackEndRequest Response from back... " and its body.
// The handler is called with the reply and an error value once that line is written, on the
// handler's executor (an io_context's: the request runs on that loop); for a method that sends
// nothing, inside this call.
void BackEndRequest(const std::string& faceUrl, const std::string& facePort, const std::string& controller,
                    const std::string& method, std::string data,
                    boost::asio::any_completion_handler<void(BackEndReply, platform::Error)> handler);

}  // namespace utils
