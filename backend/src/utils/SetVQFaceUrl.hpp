#pragma once
#include <string>

namespace utils {
// The backend base URL: the value of VQ_FACE_URL when it is set (even empty, used unchanged), else "http://127.0.0.1".
std::string SetVQFaceUrl();
}  // namespace utils
