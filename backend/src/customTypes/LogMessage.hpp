#pragma once
#include <string>

#include "customTypes/ResultLogArray.hpp"

namespace customTypes {

// The reply to the daemon log request. Only ever written.
struct LogMessage {
  std::string Controller;  // "controller"
  ResultLogArray Data;     // "data"
};

}  // namespace customTypes
