#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/Error.hpp"
#include "platform/httpclient/Client.hpp"
#include "platform/json/Written.hpp"

namespace utils {

// What the relay hands on: the reply's written form for the merge, read once from the reply text.
struct BackEndReply {
  // Absent for the text null and for the empty reply of a method other than "get" and "post".
  std::optional<platform::json::WrittenObject> object;
};

using BackEndResult = std::pair<BackEndReply, platform::Error>;

// Relays one gateway request to the backend service: GET or POST to faceUrl + facePort + "/" +
// controller. Returns the reply and an error value; holds only the calling coroutine, on its loop.
// The answer is tested as IsJSON does, by the same read that prepares it for the merge.
boost::asio::awaitable<BackEndResult> BackEndRequest(std::string faceUrl, std::string facePort, std::string controller,
                                                     std::string method, std::string data);

// BackEndRequest in steps, for callers that wait without a coroutine:
// 1. the HTTP request it sends; none for a method other than "get" and "post", whose result is an
//    empty reply without error;
std::optional<platform::httpclient::Request> BackEndHttpRequest(const std::string& faceUrl,
                                                                const std::string& facePort,
                                                                const std::string& controller,
                                                                const std::string& method, std::string data);
// 2. the result of an answer that arrived whole (no error), read in one pass: on success the body
//    may have been taken over by the reply's written form (and left empty); on failure it is as it
//    was. BackEndRequest prints a POST's answer besides (BackEndAnswer);
BackEndResult ReadBackEndAnswer(const std::string& method, std::string& body);
// 3. all that BackEndRequest does once the answer (or the error) is in, printing included.
boost::asio::awaitable<BackEndResult> BackEndAnswer(std::string method, platform::httpclient::Response response);

}  // namespace utils
