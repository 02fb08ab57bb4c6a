/*
 * Turns proxy variables into a ProxyConfig and then decides, request by request, whether a proxy
 * or a direct connection is used. FromEnvironment normalises the values once; ProxyFor picks the
 * proxy by scheme and runs the direct-connection checks from cheapest to the NO_PROXY walk.
 * Addresses are compared as 16 bytes in one common form, so IPv4 and IPv6 share the same code.
 * Host names are matched as text and are not resolved here.
 */
#include "platform/httpclient/Proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/text/Ascii.hpp"

namespace platform::httpclient {
namespace {

struct Ip {
  std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

// "host:port" or "[v6]:port" into its parts; false when there is no port.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  // More than one colon means a bare IPv6 address such as "::1", which must not be cut at its last
  // colon.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

bool InCidr(std::string_view entry, const Ip& ip) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = ParseIp(entry.substr(0, slash));
  if (!net) return false;
  std::string bitsText(entry.substr(slash + 1));
  if (bitsText.empty() || !std::all_of(bitsText.begin(), bitsText.end(), text::IsDigit)) return false;
  int bits = std::atoi(bitsText.c_str());
  if (net->v4) {
    if (bits > 32 || !ip.v4) return false;
    bits += 96;
  } else if (bits > 128) {
    return false;
  }
  for (int i = 0; i < bits; ++i) {
    // Bits count from the most significant one: i = 100 is bit 3 of byte 12.
    int byte = i / 8, bit = 7 - i % 8;
    if (((net->bytes[byte] >> bit) & 1) != ((ip.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// True when a NO_PROXY entry list exempts host:port from the proxy.
bool Exempt(std::string_view noProxy, const std::string& host, std::string_view port, const std::optional<Ip>& ip) {
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string entry = text::ToLower(text::TrimSpace(noProxy.substr(0, comma)));
    // The list advances before any check, so every continue below moves on to the next entry.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && InCidr(entry, *ip)) return true;
      // An entry with a slash is only ever a range; it is not tried as a name.
      continue;
    }
    std::string_view phost = entry, pport;
    if (SplitHostPort(entry, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = entry;
      pport = {};
    }
    if (phost.size() >= 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    // An entry without a port covers all ports.
    bool portMatches = pport.empty() || pport == port;
    if (auto pip = ParseIp(phost)) {
      if (ip && pip->bytes == ip->bytes && portMatches) return true;
      continue;
    }
    std::string domain(phost);
    if (domain.rfind("*.", 0) == 0) domain.erase(0, 1);
    bool matchHost = false;
    // "example.com" matches itself and "api.example.com", but the added dot keeps "badexample.com"
    // out. ".example.com" and "*.example.com" match subdomains only.
    if (domain.front() != '.') {
      matchHost = true;
      domain = std::string(1, '.') + domain;
    }
    bool suffix = host.size() >= domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
    if ((suffix || (matchHost && host == std::string_view(domain).substr(1))) && portMatches) return true;
  }
  return false;
}

std::string WithScheme(const std::string& proxy) {
  // Empty has to stay empty, because ProxyFor reads it as no proxy.
  if (proxy.empty()) return proxy;
  size_t sep = proxy.find("://");
  if (sep != std::string::npos) {
    std::string scheme = text::ToLower(std::string_view(proxy).substr(0, sep));
    if (scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h") return proxy;
  }
  return "http://" + proxy;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto any = [&](const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      auto v = lookup(name);
      // A variable set to an empty text counts as absent, so the lower-case name still gets its
      // turn.
      if (v && !v->empty()) return *v;
    }
    return std::string();
  };
  ProxyConfig c;
  c.httpProxy = WithScheme(any("HTTP_PROXY", "http_proxy"));
  c.httpsProxy = WithScheme(any("HTTPS_PROXY", "https_proxy"));
  c.noProxy = any("NO_PROXY", "no_proxy");
  auto rm = lookup("REQUEST_METHOD");
  c.cgi = rm && !rm->empty();
  return c;
}

ProxyConfig ProxyConfig::FromProcessEnvironment() {
  return FromEnvironment([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::string ProxyFor(const ProxyConfig& config, std::string_view scheme, std::string_view host, std::string_view port) {
  const std::string* proxy = nullptr;
  if (scheme == "https") {
    proxy = &config.httpsProxy;
  } else if (scheme == "http") {
    if (config.cgi) return {};
    proxy = &config.httpProxy;
  }
  if (!proxy || proxy->empty()) return {};
  // Exempt lowers its entries but not the host, so the host must be lowered here first.
  std::string h = text::ToLower(host);
  if (h == "localhost") return {};
  auto ip = ParseIp(h);
  if (ip && IsLoopback(*ip)) return {};
  if (Exempt(config.noProxy, h, port, ip)) return {};
  return *proxy;
}

}  // namespace platform::httpclient
