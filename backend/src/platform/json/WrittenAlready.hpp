#pragma once
// The one-pass reading of an object text that is already in its written form (compact, keys
// sorted, numbers and escapes as the writer makes them): what most backends send.
#include <optional>
#include <string_view>

#include "platform/json/Written.hpp"

namespace platform::json::detail {

// The written form of a text that is one already: its top-level members put in order, their keys
// and the text itself kept where they are. False (and `out` untouched) when the text is not one.
bool TakeWritten(std::string_view text, std::optional<WrittenObject>& out);

}  // namespace platform::json::detail
