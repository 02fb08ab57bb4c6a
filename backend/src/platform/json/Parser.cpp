/*
 * Words the parser's syntax errors from the place where it stopped, giving the offending byte and
 * its offset from 0.
 */
#include "platform/json/Parser.hpp"

namespace platform::json::detail {

platform::Error Parser::Fail(const char* context) const {
  // No byte is left to show, so the context goes unused.
  if (p_ == end_) return "json: unexpected end of input";
  const Byte c = *p_;
  std::string shown;
  if (c == '\'') {
    shown = "'\\''";
  } else if (c >= 0x20 && c < 0x7F) {
    shown = {'\'', static_cast<char>(c), '\''};
  } else {
    shown = "'\\x";
    platform::text::AppendHexLower(shown, c);
    shown += '\'';
  }
  return "json: invalid character " + shown + " " + context + " at offset " + std::to_string(p_ - begin_);
}

}  // namespace platform::json::detail
