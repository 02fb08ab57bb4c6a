/*
 * Settles what an upgrade needs before a connection changes protocol: whether a header lists a
 * token, whether origin and host pass, and which accept value answers the client's key.
 * CheckSameOrigin builds on UrlHost, and SwitchingProtocolsResponse on ComputeAcceptKey. The only
 * state kept between calls is the machine name, looked up once for IsLocalHost.
 */
#include "platform/websocket/Handshake.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "platform/text/Ascii.hpp"
#include "platform/text/Token.hpp"
#include "platform/url/Url.hpp"

namespace platform::websocket {

bool TokenListContainsValue(const http::Header& header, std::string_view name, std::string_view value) {
  for (std::string_view line : header.Values(name)) {
    if (text::TokenListContains(line, value)) return true;
  }
  return false;
}

std::optional<std::string> UrlHost(std::string_view url) { return url::OriginHost(url); }

bool CheckSameOrigin(const http::Request& request) {
  auto origins = request.header.Values("Origin");
  if (origins.empty()) return true;
  auto host = UrlHost(origins.front());
  // An Origin that cannot be read gives no host and is refused, unlike a request that has no
  // Origin.
  return host && *host == request.host;
}

namespace {

bool IsIPv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  char buf[16] = {};
  s.copy(buf, s.size());
  in_addr a;
  return inet_pton(AF_INET, buf, &a) == 1;
}

bool IsIPv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  char buf[46] = {};
  s.copy(buf, s.size());
  in6_addr a;
  return inet_pton(AF_INET6, buf, &a) == 1;
}

const std::string& MachineName() {
  static const std::string name = [] {
    // Zeroed and passed one byte short, so the name is terminated even if it was cut. A failed
    // lookup is kept as an empty name, which IsLocalHost skips.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

}  // namespace

bool IsLocalHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    return close != std::string_view::npos && url::ValidPort(host.substr(close + 1)) &&
           IsIPv6(host.substr(1, close - 1));
  }
  std::string_view name = host;
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    // Must come before the port is split off: a bare "::1" would otherwise be cut at its last
    // colon into the name ":" and the port ":1", and be rejected.
    if (IsIPv6(name)) return true;
    if (!url::ValidPort(name.substr(colon))) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  if (IsIPv4(name)) return true;
  if (text::EqualFold(name, "localhost") || text::HasSuffixFold(name, ".localhost")) return true;
  const std::string& machine = MachineName();
  return !machine.empty() && text::EqualFold(name, machine);
}

std::string ComputeAcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + kGuid.size());
  input.append(key).append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The 20 digest bytes encode to 4 * ((20 + 2) / 3) = 28 characters; the extra byte takes the
  // zero that EVP_EncodeBlock appends and leaves out of n.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out{};
  int n = EVP_EncodeBlock(out.data(), digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::string SwitchingProtocolsResponse(std::string_view key) {
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  response += ComputeAcceptKey(key);
  response += "\r\n\r\n";
  return response;
}

}  // namespace platform::websocket
