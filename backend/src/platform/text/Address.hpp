#pragma once
// The "host:port" form of an address, as logs and error texts show it.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// "127.0.0.1:8443"; a host holding ":" (an IPv6 address) goes in brackets: "[::1]:8443".
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

}  // namespace platform::text
