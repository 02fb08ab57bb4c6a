#pragma once
// What every read of an object decides alike before it reads: where the value begins, and the
// verdict on a text whose value is not an object.
#include <optional>
#include <string_view>

#include "platform/Error.hpp"
#include "platform/json/Text.hpp"

namespace platform::json::detail {

// The first byte of the value, or 0 for a text of white space only.
inline Byte FirstByte(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return static_cast<Byte>(c);
  return 0;
}

// The text's syntax error, if it has one; nothing is built.
platform::Error CheckSyntax(std::string_view text);

// The verdict on a JSON value that is not an object, whose first byte is `first`, read into `into`
// ("an object", "a record"): none for null (which fills nothing), else that it cannot be read.
platform::Error NotAnObjectError(Byte first, const char* into);

// The verdict of a read into an object on a text whose first byte is not '{': its syntax error
// (`out` then untouched), or else `out` absent and NotAnObjectError's verdict.
template <class Out>
platform::Error NotAnObject(std::string_view text, Byte first, std::optional<Out>& out) {
  if (auto err = CheckSyntax(text)) return err;
  out.reset();
  return NotAnObjectError(first, "an object");
}

}  // namespace platform::json::detail
