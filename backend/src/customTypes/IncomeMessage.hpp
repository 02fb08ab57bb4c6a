#pragma once
#include <string>

namespace customTypes {

// One request from the page. Only ever read.
struct IncomeMessage {
  std::string Method;      // "method"
  std::string Controller;  // "controller"
  std::string Data;        // "data"
};

}  // namespace customTypes
