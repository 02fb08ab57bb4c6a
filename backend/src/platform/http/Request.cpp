#include "platform/http/Request.hpp"

#include "platform/http/RequestTarget.hpp"
#include "platform/text/Ascii.hpp"

namespace platform::http {

std::string BuildRequest(RequestHead& head, const std::string& remote, Request& r) {
  r.method = std::move(head.method);
  r.target = std::move(head.target);
  r.versionMajor = head.versionMajor;
  r.versionMinor = head.versionMinor;
  r.remoteAddr = remote;
  if (r.versionMajor != 1) return "unsupported protocol version";
  RequestTarget target;
  if (!ParseRequestTarget(r.target, target)) return "malformed request target";
  r.path = std::move(target.path);
  r.rawQuery = std::move(target.rawQuery);
  int hosts = 0;
  for (auto& [name, value] : head.fields) {
    if (text::EqualFold(name, "Host")) {
      if (++hosts == 1) r.host = std::move(value);
      continue;
    }
    // The connection handles the framing; handlers do not see it.
    if (text::EqualFold(name, "Transfer-Encoding")) continue;
    r.header.Add(name, value);
  }
  head.fields.clear();
  if (hosts > 1) return "too many Host headers";
  if (hosts == 0 && r.versionMinor >= 1 && !target.absolute) return "missing required Host header";
  if (target.absolute) r.host = std::move(target.host);
  // "Pragma: no-cache" without Cache-Control is treated like "Cache-Control: no-cache".
  if (r.header.Get("Pragma") == "no-cache" && !r.header.Has("Cache-Control")) r.header.Add("Cache-Control", "no-cache");
  return {};
}

}  // namespace platform::http
