#include "utils/BackEndRequest.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/console/Console.hpp"
#include "platform/httpclient/Client.hpp"
#include "platform/text/Exception.hpp"
#include "utils/IsJson.hpp"

namespace utils {

namespace {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(BackEndReply, platform::Error)>;

// The answer's body is already whole in memory and its connection back in the pool. Reading it
// gives IsJSON's verdict and the written form the merge needs, in one pass; a body that is in
// written form already becomes that form itself (and the body is left empty). On failure the body
// is as it was.
platform::Error ReadAnswer(bool post, std::string& body, BackEndReply& reply) {
  if (platform::Error err = platform::json::ReadWrittenKeeping(std::move(body), reply.object)) {
    reply.object.reset();
    // Valid, but its written form would pass the bound: refused as a body past the bound is.
    const std::string name = post ? "Post" : "Get";
    if (platform::json::IsTooLargeWritten(err)) return "method " + name + " - " + *err;
    // Valid, but too costly to put in key order (see ReadWritten).
    if (IsJSON(body)) return "method " + name + " - reply objects nested too deep to reorder";
    return "method " + name + " - not json";
  }
  return std::nullopt;
}

// The handler's completion once a line of standard output is written.
struct AfterLine {
  Handler handler;
  BackEndReply reply;
  platform::Error error;
  void operator()(std::exception_ptr e) {
    if (e) {
      // The line could not be made or queued (out of memory): said in the log, and the relay's
      // result still goes to the page.
      try {
        platform::console::LogQueued("BackEndRequest: console line failed: " + platform::text::ExceptionText(e));
      } catch (...) {
      }
    }
    std::move(handler)(std::move(reply), std::move(error));
  }
};

// Prints the line (made already) on the loop, as its other lines are, then calls the handler.
void PrintThen(asio::io_context::executor_type loop, asio::awaitable<void> line, Handler handler, BackEndReply reply,
               platform::Error error) {
  asio::co_spawn(loop, std::move(line), AfterLine{std::move(handler), std::move(reply), std::move(error)});
}

struct Answered {
  asio::io_context::executor_type loop;
  bool post;  // the method was "post" (else "get")
  Handler handler;
  void operator()(platform::httpclient::Response response) {
    if (response.error) {
      asio::awaitable<void> line = platform::console::PrintlnAsync("Error response from back... ", *response.error);
      return PrintThen(loop, std::move(line), std::move(handler), BackEndReply{}, std::move(response.error));
    }
    BackEndReply reply;
    platform::Error err = ReadAnswer(post, response.body, reply);
    if (err || !post) return std::move(handler)(std::move(reply), std::move(err));
    // An accepted body is never empty, so an empty one here was taken over by the written form.
    asio::awaitable<void> line = platform::console::PrintlnAsync(
        "BackEndRequest Response from back... ", response.body.empty() ? reply.object->text : response.body);
    PrintThen(loop, std::move(line), std::move(handler), std::move(reply), std::nullopt);
  }
};

}  // namespace

void BackEndRequest(const std::string& faceUrl, const std::string& facePort, const std::string& controller,
                    const std::string& method, std::string data, Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  platform::httpclient::Request request;
  if (method == "get") {
    request.method = "GET";
  } else if (method == "post") {
    request.method = "POST";
    request.body = std::move(data);
    request.contentType = "application/json";
  } else {
    std::move(handler)(BackEndReply{}, std::nullopt);
    return;
  }
  request.url.reserve(faceUrl.size() + facePort.size() + 1 + controller.size());
  request.url.append(faceUrl).append(facePort).append("/").append(controller);
  // The request runs on the loop behind the handler's executor.
  const asio::io_context::executor_type* loop = executor.target<asio::io_context::executor_type>();
  if (const auto* any = executor.target<asio::any_io_executor>(); !loop && any)
    loop = any->target<asio::io_context::executor_type>();
  if (!loop) throw std::invalid_argument("BackEndRequest: the handler's executor is not a loop's");
  platform::httpclient::Client::Shared().Do(
      std::move(request), asio::bind_executor(*loop, Answered{*loop, method == "post", std::move(handler)}));
}

}  // namespace utils
