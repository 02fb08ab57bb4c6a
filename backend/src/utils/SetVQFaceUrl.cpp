/*
 * Takes the backend base URL from the environment at each call.
 */
#include "utils/SetVQFaceUrl.hpp"

#include "utils/Env.hpp"

namespace utils {
std::string SetVQFaceUrl() { return EnvOr("VQ_FACE_URL", "http://127.0.0.1"); }
}  // namespace utils
