#pragma once
#include <string>
#include <string_view>

namespace platform::text {
// A text in double quotes for messages: backslash escapes for quotes, backslashes and control
// characters, \xNN for bytes that are not UTF-8, \uNNNN (\UNNNNNNNN above U+FFFF) for characters
// that do not print (IsPrintable).
std::string Quote(std::string_view s);
}  // namespace platform::text
