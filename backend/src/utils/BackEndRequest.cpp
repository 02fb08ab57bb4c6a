#include "utils/BackEndRequest.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "platform/console/Console.hpp"
#include "platform/httpclient/Client.hpp"
#include "utils/IsJson.hpp"

namespace utils {

boost::asio::awaitable<std::pair<std::string, platform::Error>> BackEndRequest(
    std::string faceUrl, std::string facePort, std::string controller, std::string method, std::string data) {
  platform::httpclient::Request request;
  if (method == "get") {
    request.method = "GET";
  } else if (method == "post") {
    request.method = "POST";
    request.body = std::move(data);
    request.contentType = "application/json";
  } else {
    co_return std::pair<std::string, platform::Error>{};
  }
  request.url.reserve(faceUrl.size() + facePort.size() + 1 + controller.size());
  request.url.append(faceUrl).append(facePort).append("/").append(controller);

  platform::httpclient::Response response =
      co_await platform::httpclient::Client::Shared().Do(std::move(request), boost::asio::use_awaitable);
  if (response.error) {
    platform::console::Println({"Error response from back... ", *response.error});
    co_return std::pair<std::string, platform::Error>{std::string(), std::move(response.error)};
  }
  // The answer's body is already whole in memory and its connection back in the pool.
  if (!IsJSON(response.body)) {
    co_return std::pair<std::string, platform::Error>{
        std::string(), method == "get" ? "method Get - not json" : "method Post - not json"};
  }
  if (method == "post") {
    platform::console::Println({"BackEndRequest Response from back... ", response.body});
  }
  co_return std::pair<std::string, platform::Error>{std::move(response.body), std::nullopt};
}

}  // namespace utils
