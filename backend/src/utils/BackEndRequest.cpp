#include "utils/BackEndRequest.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/console/Console.hpp"
#include "platform/httpclient/Client.hpp"
#include "utils/IsJson.hpp"

namespace utils {

boost::asio::awaitable<std::pair<BackEndReply, platform::Error>> BackEndRequest(std::string faceUrl,
                                                                                std::string facePort,
                                                                                std::string controller,
                                                                                std::string method, std::string data) {
  using Result = std::pair<BackEndReply, platform::Error>;
  platform::httpclient::Request request;
  if (method == "get") {
    request.method = "GET";
  } else if (method == "post") {
    request.method = "POST";
    request.body = std::move(data);
    request.contentType = "application/json";
  } else {
    co_return Result{};
  }
  request.url.reserve(faceUrl.size() + facePort.size() + 1 + controller.size());
  request.url.append(faceUrl).append(facePort).append("/").append(controller);

  platform::httpclient::Response response =
      co_await platform::httpclient::Client::Shared().Do(std::move(request), boost::asio::use_awaitable);
  if (response.error) {
    co_await platform::console::PrintlnAsync("Error response from back... ", *response.error);
    co_return Result{BackEndReply{}, std::move(response.error)};
  }
  // The answer's body is already whole in memory and its connection back in the pool. Reading it
  // gives IsJSON's verdict and the written form the merge needs, in one pass; a body that is in
  // written form already becomes that form itself (and the response's body is left empty).
  BackEndReply reply;
  if (platform::json::ReadWrittenKeeping(std::move(response.body), reply.object)) {
    if (IsJSON(response.body)) {
      // Valid, but too costly to put in key order (see ReadWritten).
      co_return Result{BackEndReply{}, "method " + std::string(method == "get" ? "Get" : "Post") +
                                           " - reply objects nested too deep to reorder"};
    }
    co_return Result{BackEndReply{}, method == "get" ? "method Get - not json" : "method Post - not json"};
  }
  // An accepted body is never empty, so an empty one here was taken over by the written form.
  std::string& body = response.body.empty() ? reply.object->text : response.body;
  if (method == "post") {
    co_await platform::console::PrintlnAsync("BackEndRequest Response from back... ", body);
  }
  co_return Result{std::move(reply), std::nullopt};
}

}  // namespace utils
