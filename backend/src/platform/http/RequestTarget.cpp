#include "platform/http/RequestTarget.hpp"

#include "platform/http/Header.hpp"

namespace platform::http {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

bool ParseRequestTarget(std::string_view target, RequestTarget& out) {
  out = RequestTarget{};
  std::string_view rest = target;
  if (target == "*") {
    out.path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    auto colon = target.find("://");
    if (colon == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, colon);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return false;
    std::string_view after = target.substr(colon + 3);
    size_t slash = after.find_first_of("/?");
    out.absolute = true;
    out.host = std::string(after.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : after.substr(slash);
    if (!rest.empty() && rest.front() == '?') {
      out.rawQuery = std::string(rest.substr(1));
      out.path = "/";
      return true;
    }
  }
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  return PercentDecode(rawPath, out.path);
}

}  // namespace platform::http
