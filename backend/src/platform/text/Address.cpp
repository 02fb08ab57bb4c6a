#include "platform/text/Address.hpp"

namespace platform::text {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace platform::text
