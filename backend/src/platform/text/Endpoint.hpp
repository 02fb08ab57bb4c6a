#pragma once
// The "host:port" text of a socket's address (JoinHostPort's form), as logs and error texts show it.
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "platform/text/Address.hpp"

namespace platform::text {

// "127.0.0.1:8443", "[::1]:8443".
inline std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

}  // namespace platform::text
