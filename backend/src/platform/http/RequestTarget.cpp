/*
 * Splits a request-target into path, query and, for the absolute form, host. The query is cut off
 * before the path is percent-decoded, so an escaped "%3F" stays part of the path, and the query
 * itself is left encoded. On failure `out` may be partly filled, so callers must check the result
 * first.
 */
#include "platform/http/RequestTarget.hpp"

#include "platform/text/Ascii.hpp"
#include "platform/text/Percent.hpp"

namespace platform::http {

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
    if (!text::EqualFold(scheme, "http") && !text::EqualFold(scheme, "https")) return false;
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
  return text::PercentDecode(rawPath, out.path);
}

}  // namespace platform::http
