#pragma once
#include <optional>
#include <string>

namespace utils {
// The value of an environment variable; absent is told apart from empty.
std::optional<std::string> LookupEnv(const char* name);
// The value when the variable is set (even empty), else the default.
std::string EnvOr(const char* name, const char* fallback);
}  // namespace utils
