#pragma once
#include <string>

namespace utils {
// The listening address: the value of VQ_WEBSERVER_PORT when it is set (even empty, used unchanged), else ":8080".
std::string SetServerPort();
}  // namespace utils
