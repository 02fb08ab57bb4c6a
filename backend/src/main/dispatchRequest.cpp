#include "main/dispatchRequest.hpp"

#include <cstdlib>
#include <utility>

#include "customTypes/Json.hpp"
#include "main/collectDaemonLog.hpp"
#include "platform/console/Console.hpp"
#include "platform/json/Writer.hpp"
#include "utils/BackEndRequest.hpp"

namespace app {

std::string MergeController(const std::optional<platform::json::WrittenObject>& reply, const std::string& controller) {
  std::string value;
  platform::json::AppendString(value, controller);
  // The text null and the empty text of an unknown method read as no object; the request still
  // gets its one reply.
  if (!reply) return platform::json::WrittenObject{}.Join("controller", value);
  return reply->Join("controller", value);
}

// At least MergedSize, without writing anything: the members are spans of the text (each with a
// comma), and the controller is written at most 6 bytes a byte, between quotes, after the braces and
// "controller":.
static std::size_t MostMerged(const platform::json::WrittenObject& reply, const std::string& controller) {
  return reply.text.size() + reply.members.size() + 2 + 14 + 6 * controller.size() + 2;
}

bool DrawReplyRoom(platform::BudgetShare& share, std::size_t size) {
  if (size > kFreeReply) return share.Resize(size);
  share.Resize(0);
  return true;
}

std::size_t MergedSize(const platform::json::WrittenObject& reply, const std::string& controller) {
  std::string value;
  platform::json::AppendString(value, controller);
  return reply.JoinedSize("controller", value);
}

std::string BackendErrorReply(const std::string& controller) {
  customTypes::ErrorMessage m;
  // The code is 404 whatever went wrong; the actual error text goes only to the log, in
  // RelayedReply.
  m.Status.Code = 404;
  m.Status.Info = controller;
  m.Error.Code = 404;
  m.Error.Message = "not response vq";
  m.Error.From = "webserver";
  return customTypes::Write(m);
}

Route RouteOf(const customTypes::IncomeMessage& request) {
  // Tested first, so "browser_close" with an empty method gets the empty reply and does not end
  // the process.
  if (request.Controller.empty() || request.Method.empty()) return Route::Empty;
  if (request.Controller == "GET_VQ_LOG") return Route::DaemonLog;
  if (request.Controller == "browser_close") return Route::Close;
  return Route::Backend;
}

std::optional<Reply> ImmediateReply(const customTypes::IncomeMessage& request) {
  if (RouteOf(request) == Route::Empty) return Reply{std::string(), "write failed:"};
  return std::nullopt;
}

std::optional<Reply> MergedReply(utils::BackEndReply& reply, const std::string& controller) {
  // The reply is held until the page reads it: its room is drawn on the process budget first.
  platform::BudgetShare share;
  if (reply.object && MostMerged(*reply.object, controller) > kFreeReply &&
      !DrawReplyRoom(share, MergedSize(*reply.object, controller))) {
    reply.object.reset();
    return std::nullopt;
  }
  std::string merged = MergeController(reply.object, controller);
  reply.object.reset();
  return Reply{ReplyText(std::move(merged), std::move(share)), "write failed:"};
}

boost::asio::awaitable<Reply> RelayedReply(utils::BackEndResult result, const std::string& controller) {
  if (result.second) {
    co_await platform::console::LogAsync("BackEndRequest failed: " + *result.second);
    co_return Reply{BackendErrorReply(controller), "error write failed:"};
  }
  if (std::optional<Reply> merged = MergedReply(result.first, controller)) co_return std::move(*merged);
  // A reply that cannot be held is answered as a backend reply past its bound is.
  co_await platform::console::LogAsync("BackEndRequest failed: " + std::string(kCannotHold));
  co_return Reply{BackendErrorReply(controller), "error write failed:"};
}

// The parameters are references used across awaits, so the caller must keep them alive until the
// coroutine finishes.
boost::asio::awaitable<std::optional<Reply>> dispatchRequest(const customTypes::IncomeMessage& request,
                                                             const std::string& faceUrl, const std::string& facePort) {
  switch (RouteOf(request)) {
    case Route::Empty: co_return ImmediateReply(request);
    case Route::DaemonLog: {
      auto reply = co_await collectDaemonLogReplyAsync(request.Controller);
      // With no reply the caller writes nothing and goes on with the connection.
      if (!reply) co_return std::nullopt;
      co_return Reply{std::move(reply), "answer Log failed:"};
    }
    case Route::Close:
      // Every line queued so far goes out whole first (this connection waits for them); nothing else runs.
      co_await platform::console::FinishAsync();
      // Skips static destructors and atexit handlers, so queued output must already be out.
      std::_Exit(0);
    case Route::Backend: break;
  }
  utils::BackEndResult result =
      co_await utils::BackEndRequest(faceUrl, facePort, request.Controller, request.Method, request.Data);
  co_return co_await RelayedReply(std::move(result), request.Controller);
}

}  // namespace app
