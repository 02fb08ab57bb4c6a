#pragma once
// Proxy choice from the environment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY (the upper-case form
// first, then the lower-case one). Localhost and loopback addresses are always reached directly.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::httpclient {

struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;  // REQUEST_METHOD is set: HTTP_PROXY may come from a request header, so it is ignored

  // Reads the variables through the given lookup (absent variables give std::nullopt).
  static ProxyConfig FromEnvironment(const std::function<std::optional<std::string>(const char*)>& lookup);
  static ProxyConfig FromProcessEnvironment();
};

// The proxy URL to use for a request of that scheme ("http" or "https") to host and port (host
// without IPv6 brackets, port in digits), or an empty text to connect directly.
std::string ProxyFor(const ProxyConfig& config, std::string_view scheme, std::string_view host, std::string_view port);

}  // namespace platform::httpclient
