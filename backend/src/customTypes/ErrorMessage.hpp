#pragma once
#include <cstdint>
#include <string>

namespace customTypes {

// The reply when the backend request fails. Only ever written.
struct ErrorMessage {
  struct {
    std::int64_t Code = 0;  // "Code" (capital C: the field carries no key of its own)
    std::string Info;       // "info"
  } Status;                 // "status"
  struct {
    std::int64_t Code = 0;  // "code"
    std::string Message;    // "message"
    std::string From;       // "from"
  } Error;                  // "error"
};

}  // namespace customTypes
