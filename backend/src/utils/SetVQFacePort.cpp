/*
 * Looks the backend port up on each call, without caching it.
 */
#include "utils/SetVQFacePort.hpp"

#include "utils/Env.hpp"

namespace utils {
std::string SetVQFacePort() { return EnvOr("VQ_FACE_PORT", ":8443"); }
}  // namespace utils
