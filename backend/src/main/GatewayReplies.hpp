#pragma once
// The rules of the replies the gateway builds from the backend's answer: the merge of the
// controller, the error record of a failed relay, and the size rules of a held reply. Pure
// functions: no I/O, no waiting.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "main/ReplyText.hpp"
#include "platform/MemoryBudget.hpp"
#include "platform/json/Written.hpp"
#include "utils/BackEndRequest.hpp"

namespace app {

// The merged reply for a relay without error (the reply's object is released); none when the
// merged reply cannot be held within the process memory budget (then the relay fails with
// kCannotHold).
std::optional<Reply> MergedReply(utils::BackEndReply& reply, const std::string& controller);
inline constexpr std::string_view kCannotHold = "reply larger than the memory left to hold it";

// The reply's object as the relay read it (none counts as an empty object), its key "controller"
// set to the controller, written with its keys sorted. Memory: the written object and the merged
// text, each about the size of the reply written by the writing rules.
std::string MergeController(const std::optional<platform::json::WrittenObject>& reply, const std::string& controller);

// A held reply of up to this size draws nothing on the process budget (a connection holds one
// reply at a time); a larger one draws its size, false when the budget has no room for it.
inline constexpr std::size_t kFreeReply = 4096;
bool DrawReplyRoom(platform::BudgetShare& share, std::size_t size);

// The most bytes MergeController gives for that reply.
std::size_t MergedSize(const platform::json::WrittenObject& reply, const std::string& controller);

// The error record for a failed backend request.
std::string BackendErrorReply(const std::string& controller);

}  // namespace app
