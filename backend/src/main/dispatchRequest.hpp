#pragma once
// Chooses the reply to one gateway request by its controller.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "customTypes/IncomeMessage.hpp"
#include "main/ReplyText.hpp"
#include "platform/MemoryBudget.hpp"
#include "platform/json/Reader.hpp"
#include "utils/BackEndRequest.hpp"

namespace app {

struct Reply {
  ReplyText payload;
  std::string_view label;  // the logger label when writing this reply fails
};

// In this order, the first that holds deciding (controllers compared byte for byte):
//   1. empty controller or method: an empty reply;
//   2. "GET_VQ_LOG": the daemon's log entries, or no reply when the log gave no lines;
//   3. "browser_close": the process ends at once with status 0;
//   4. the backend request fails: the error is logged and the error record is the reply;
//   5. otherwise the backend's object with "controller" set to the request's controller.
// Which of those rows decides the request (rows 4 and 5 are both the backend's).
enum class Route { Empty, DaemonLog, Close, Backend };
Route RouteOf(const customTypes::IncomeMessage& request);

// Row 1 alone, decided without waiting: the empty reply when the controller or the method is
// empty, else nothing (the request goes to dispatchRequest).
std::optional<Reply> ImmediateReply(const customTypes::IncomeMessage& request);

boost::asio::awaitable<std::optional<Reply>> dispatchRequest(const customTypes::IncomeMessage& request,
                                                             const std::string& faceUrl, const std::string& facePort);

// Rows 4 and 5 once the backend's result is in: the failure logged and the error record, or the
// merged reply.
boost::asio::awaitable<Reply> RelayedReply(utils::BackEndResult result, const std::string& controller);
// Row 5 alone, for a result without error (the reply's object is released); none when the merged
// reply cannot be held within the process memory budget (then row 4 answers, with kCannotHold).
std::optional<Reply> MergedReply(utils::BackEndReply& reply, const std::string& controller);
inline constexpr std::string_view kCannotHold = "reply larger than the memory left to hold it";

// Row 5: the reply's object as the relay read it (none counts as an empty object), its key
// "controller" set to the controller, written with its keys sorted. Memory: the written object and
// the merged text, each about the size of the reply written by the writing rules.
std::string MergeController(const std::optional<platform::json::WrittenObject>& reply, const std::string& controller);

// A held reply of up to this size draws nothing on the process budget (a connection holds one
// reply at a time); a larger one draws its size, false when the budget has no room for it.
inline constexpr std::size_t kFreeReply = 4096;
bool DrawReplyRoom(platform::BudgetShare& share, std::size_t size);

// The most bytes MergeController gives for that reply.
std::size_t MergedSize(const platform::json::WrittenObject& reply, const std::string& controller);

// Row 4: the error record for a failed backend request.
std::string BackendErrorReply(const std::string& controller);

}  // namespace app
