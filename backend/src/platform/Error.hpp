#pragma once
// The error value of an operation that can fail: absent on success, a text on failure.
#include <optional>
#include <string>

namespace platform {
using Error = std::optional<std::string>;
}  // namespace platform
