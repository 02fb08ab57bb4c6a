#pragma once
#include <string>

namespace utils {
// The backend port: the value of VQ_FACE_PORT when it is set (even empty, used unchanged), else ":8443".
std::string SetVQFacePort();
}  // namespace utils
