/*
 * Wraps getenv and returns copies, so results do not depend on later changes to the environment.
 */
#include "utils/Env.hpp"

#include <cstdlib>

namespace utils {
std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
std::string EnvOr(const char* name, const char* fallback) { return LookupEnv(name).value_or(fallback); }
}  // namespace utils
