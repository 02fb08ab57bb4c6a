// libFuzzer target for the upgrade's origin and host checks. The input is an Origin value: its host
// is read without fault, an empty fragment added changes nothing, a request whose Host is that host
// passes the same-origin rule and one whose Host differs fails it. The input is also read as a Host
// value (local-name guard) and as a Connection list, in which a token is found in any letter case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/Request.hpp"
#include "platform/websocket/Handshake.hpp"

using namespace platform::websocket;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> host = UrlHost(text);
  if (text.find('#') == std::string_view::npos) Check(UrlHost(std::string(text) + "#") == host);

  platform::http::Request request;
  request.header.Add("Origin", text);
  if (host) {
    request.host = *host;
    Check(CheckSameOrigin(request));
    (void)IsLocalHost(*host);
  }
  request.host = host.value_or("") + "x";
  Check(!CheckSameOrigin(request));

  (void)IsLocalHost(text);

  platform::http::Header header;
  header.Add("Connection", text);
  Check(TokenListContainsValue(header, "Connection", "upgrade") ==
        TokenListContainsValue(header, "Connection", "UpGrade"));
  return 0;
}
