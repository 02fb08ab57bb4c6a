#pragma once
#include <string_view>

namespace utils {
// True exactly when the text is one JSON object (any members) or the literal null, with only JSON
// white space around it.
bool IsJSON(std::string_view text);
}  // namespace utils
