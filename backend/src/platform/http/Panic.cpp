/*
 * Formats a failed handler's exception into one string and leaves writing it to the caller.
 */
#include "platform/http/Panic.hpp"

#include "platform/text/Exception.hpp"

namespace platform::http {

std::string PanicLine(std::string_view remote, std::exception_ptr failure) {
  std::string line = "http: panic serving ";
  line += remote;
  line += ": ";
  line += text::ExceptionText(failure);
  // Added unconditionally, so with an empty trace the result ends in this line end.
  line += '\n';
  line += text::ExceptionTrace(failure);
  return line;
}

}  // namespace platform::http
