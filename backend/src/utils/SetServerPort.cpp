/*
 * Reads the listening address from the environment anew on each call.
 */
#include "utils/SetServerPort.hpp"

#include "utils/Env.hpp"

namespace utils {
std::string SetServerPort() { return EnvOr("VQ_WEBSERVER_PORT", ":8080"); }
}  // namespace utils
