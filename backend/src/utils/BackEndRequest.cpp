#include "utils/BackEndRequest.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/console/Console.hpp"
#include "utils/IsJson.hpp"

namespace utils {

std::optional<platform::httpclient::Request> BackEndHttpRequest(const std::string& faceUrl,
                                                                const std::string& facePort,
                                                                const std::string& controller,
                                                                const std::string& method, std::string data) {
  platform::httpclient::Request request;
  if (method == "get") {
    request.method = "GET";
  } else if (method == "post") {
    request.method = "POST";
    request.body = std::move(data);
    request.contentType = "application/json";
  } else {
    return std::nullopt;
  }
  request.url.reserve(faceUrl.size() + facePort.size() + 1 + controller.size());
  request.url.append(faceUrl).append(facePort).append("/").append(controller);
  return request;
}

BackEndResult ReadBackEndAnswer(const std::string& method, std::string& body) {
  // The answer's body is already whole in memory and its connection back in the pool. Reading it
  // gives IsJSON's verdict and the written form the merge needs, in one pass; a body that is in
  // written form already becomes that form itself (and the body is left empty).
  BackEndReply reply;
  if (platform::Error err = platform::json::ReadWrittenKeeping(std::move(body), reply.object)) {
    // Valid, but its written form would pass the bound: refused as a body past the bound is.
    if (platform::json::IsTooLargeWritten(err))
      return BackEndResult{BackEndReply{}, "method " + std::string(method == "get" ? "Get" : "Post") + " - " + *err};
    if (IsJSON(body)) {
      // Valid, but too costly to put in key order (see ReadWritten).
      return BackEndResult{BackEndReply{}, "method " + std::string(method == "get" ? "Get" : "Post") +
                                               " - reply objects nested too deep to reorder"};
    }
    return BackEndResult{BackEndReply{}, method == "get" ? "method Get - not json" : "method Post - not json"};
  }
  return BackEndResult{std::move(reply), std::nullopt};
}

boost::asio::awaitable<BackEndResult> BackEndAnswer(std::string method, platform::httpclient::Response response) {
  if (response.error) {
    co_await platform::console::PrintlnAsync("Error response from back... ", *response.error);
    co_return BackEndResult{BackEndReply{}, std::move(response.error)};
  }
  BackEndResult result = ReadBackEndAnswer(method, response.body);
  if (!result.second && method == "post") {
    // An accepted body is never empty, so an empty one here was taken over by the written form.
    const std::string& body = response.body.empty() ? result.first.object->text : response.body;
    co_await platform::console::PrintlnAsync("BackEndRequest Response from back... ", body);
  }
  co_return result;
}

boost::asio::awaitable<BackEndResult> BackEndRequest(std::string faceUrl, std::string facePort, std::string controller,
                                                     std::string method, std::string data) {
  std::optional<platform::httpclient::Request> request =
      BackEndHttpRequest(faceUrl, facePort, controller, method, std::move(data));
  if (!request) co_return BackEndResult{};
  platform::httpclient::Response response =
      co_await platform::httpclient::Client::Shared().Do(std::move(*request), boost::asio::use_awaitable);
  co_return co_await BackEndAnswer(std::move(method), std::move(response));
}

}  // namespace utils
