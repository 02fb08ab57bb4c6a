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
  // The handlers see exactly the fields that arrived, where they arrived, Host apart (it is kept
  // on its own). Framing fields stay too: the connection reads them from the head, not from here.
  int hosts = 0;
  std::vector<std::size_t> hidden;
  head.fields.ForEach([&](std::size_t i, std::string_view line) {
    if (HeadBytes::NameIs(line, "Host")) {
      if (++hosts > 1) return false;  // refused below: no need to look further
      r.host = HeadBytes::ValueOf(line);
      hidden.push_back(i);
    }
    return true;
  });
  for (std::size_t i : hidden) head.fields.Hide(i);
  r.header = Header(std::move(head.fields));
  if (hosts > 1) return "too many Host headers";
  if (hosts == 0 && r.versionMinor >= 1 && !target.absolute) return "missing required Host header";
  if (target.absolute) r.host = std::move(target.host);
  return {};
}

}  // namespace platform::http
