#pragma once
// The one text of a connection whose handler failed, for every kind of connection the server
// serves (a request, a gateway connection).
#include <exception>
#include <string>
#include <string_view>

namespace platform::http {

// "http: panic serving ADDR: TEXT", a line end, then the calls that led to the failure when it
// carries them (one frame a line).
std::string PanicLine(std::string_view remote, std::exception_ptr failure);

}  // namespace platform::http
