#include "platform/websocket/Handshake.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "platform/text/Ascii.hpp"
#include "platform/text/Hex.hpp"
#include "platform/text/Token.hpp"

namespace platform::websocket {

bool TokenListContainsValue(const http::Header& header, std::string_view name, std::string_view value) {
  for (std::string_view line : header.Values(name)) {
    if (text::TokenListContains(line, value)) return true;
  }
  return false;
}

// ---- URL host extraction (RFC 3986 generic syntax, with the leniency of common URL parsers) ----

namespace {

enum class Part { Host, Zone, Path, Fragment, UserInfo };

// Whether an ASCII byte must appear percent-escaped inside a host (RFC 3986 3.2.2 reg-name, plus
// the sub-delims and the bytes that browsers leave as they are).
bool HostNeedsEscape(unsigned char c) {
  if (text::IsAlnum(static_cast<char>(c))) return false;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return false;
    default:
      return true;
  }
}

// Resolves percent-escapes; nullopt for a malformed escape or a byte not allowed in that part.
std::optional<std::string> Unescape(std::string_view s, Part part) {
  const bool hostLike = part == Part::Host || part == Part::Zone;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !text::IsHex(s[i + 1]) || !text::IsHex(s[i + 2])) return std::nullopt;
      const bool pct25 = s.substr(i, 3) == "%25";
      const unsigned char v = static_cast<unsigned char>(text::HexValue(s[i + 1]) << 4 | text::HexValue(s[i + 2]));
      // RFC 3986 3.2.2: in a host, escapes stand only for non-ASCII bytes; RFC 6874 adds %25
      // before an IPv6 zone.
      if (part == Part::Host && text::HexValue(s[i + 1]) < 8 && !pct25) return std::nullopt;
      if (part == Part::Zone && !pct25 && v != ' ' && HostNeedsEscape(v)) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (hostLike && static_cast<unsigned char>(c) < 0x80 && HostNeedsEscape(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!text::IsDigit(c)) return false;
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Part::Host);
      auto h2 = Unescape(host.substr(zone, close - zone), Part::Zone);
      auto h3 = Unescape(host.substr(close), Part::Host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Part::Host);
}

bool ValidUserInfo(std::string_view s) {
  for (unsigned char c : s) {
    if (text::IsAlnum(static_cast<char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> ParseAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserInfo(userinfo)) return std::nullopt;
  std::size_t colon = userinfo.find(':');
  if (!Unescape(userinfo.substr(0, colon), Part::UserInfo)) return std::nullopt;
  if (colon != std::string_view::npos && !Unescape(userinfo.substr(colon + 1), Part::UserInfo)) {
    return std::nullopt;
  }
  return host;
}

}  // namespace

std::optional<std::string> UrlHost(std::string_view url) {
  std::string_view fragment;
  bool hasFragment = false;
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash + 1);
    hasFragment = true;
    url = url.substr(0, hash);
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;  // control characters
  }
  auto checkFragment = [&]() -> bool { return !hasFragment || Unescape(fragment, Part::Fragment).has_value(); };
  if (url == "*") return checkFragment() ? std::optional<std::string>("") : std::nullopt;

  // RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
  bool hasScheme = false;
  std::string_view rest = url;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (text::IsAlpha(c)) continue;
    if (text::IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      hasScheme = true;
      rest = url.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (hasScheme) return checkFragment() ? std::optional<std::string>("") : std::nullopt;  // opaque
    // A relative reference whose first segment holds a colon would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }

  std::string host;
  if ((hasScheme || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    auto parsed = ParseAuthority(authority);
    if (!parsed) return std::nullopt;
    host = std::move(*parsed);
  }
  if (!Unescape(rest, Part::Path)) return std::nullopt;
  if (!checkFragment()) return std::nullopt;
  return host;
}

bool CheckSameOrigin(const http::Request& request) {
  auto origins = request.header.Values("Origin");
  if (origins.empty()) return true;
  auto host = UrlHost(origins.front());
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
    return close != std::string_view::npos && ValidOptionalPort(host.substr(close + 1)) &&
           IsIPv6(host.substr(1, close - 1));
  }
  std::string_view name = host;
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (IsIPv6(name)) return true;
    if (!ValidOptionalPort(name.substr(colon))) return false;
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
