#pragma once
// The text of one gateway reply: owned by the reply alone, or one buffer that the replies of several
// requests share (the daemon log reply, sent to every page that asks for the same unchanged log).
// A reply that a page does not read is held as long as its connection waits to write it; a large
// one holds its draw on the process memory budget with it, given back when the reply ends.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/MemoryBudget.hpp"

namespace app {

class ReplyText {
 public:
  ReplyText() = default;
  ReplyText(std::string text) : own_(std::move(text)) {}
  // A text with its draw on the process budget.
  ReplyText(std::string text, platform::BudgetShare share) : own_(std::move(text)), share_(std::move(share)) {}
  ReplyText(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

  std::string_view view() const { return shared_ ? std::string_view(*shared_) : std::string_view(own_); }
  operator std::string_view() const { return view(); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;  // holds its own draw, if any
  platform::BudgetShare share_;                 // own_'s draw
};

// One gateway reply: its text, and the logger label when writing it fails.
struct Reply {
  ReplyText payload;
  std::string_view label;
};

}  // namespace app
