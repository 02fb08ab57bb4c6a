#include "platform/text/Address.hpp"

namespace platform::text {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string out;
  // Its exact size: a short one stays within the string itself.
  out.reserve(host.size() + port.size() + 1 + (bracketed ? 2 : 0));
  if (bracketed) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace platform::text
