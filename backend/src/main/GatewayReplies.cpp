#include "main/GatewayReplies.hpp"

#include <utility>

#include "customTypes/Json.hpp"
#include "platform/json/Writer.hpp"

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
  m.Status.Code = 404;
  m.Status.Info = controller;
  m.Error.Code = 404;
  m.Error.Message = "not response vq";
  m.Error.From = "webserver";
  return customTypes::Write(m);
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

}  // namespace app
