#pragma once
// The text of one gateway reply: owned by the reply alone, or one buffer that the replies of several
// requests share (the daemon log reply of one scan, sent to every page that asked during it).
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace app {

class ReplyText {
 public:
  ReplyText() = default;
  ReplyText(std::string text) : own_(std::move(text)) {}
  ReplyText(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

  std::string_view view() const { return shared_ ? std::string_view(*shared_) : std::string_view(own_); }
  operator std::string_view() const { return view(); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
};

}  // namespace app
