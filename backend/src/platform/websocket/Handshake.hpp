#pragma once
// The pure parts of the opening handshake (RFC 6455 section 4.2): header token lists, the origin and
// host rules, the accept value and the 101 response.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/Header.hpp"
#include "platform/http/Request.hpp"

namespace platform::websocket {

// True when some field `name` of the header, read as a comma-separated list of RFC 2616 tokens with
// optional blanks or tabs around them, holds `value` (ASCII case-insensitive). A field's list is read
// only up to its first element that is not a bare token followed by a comma or by the field's end.
bool TokenListContainsValue(const http::Header& header, std::string_view name, std::string_view value);

// The host part (with its port, percent-escapes resolved) of a URL text, read by the URL reader under
// its Origin rules, as an absolute or relative reference; nullopt when the text does not read.
// A URL without authority ("null", "mailto:x") has an empty host.
std::optional<std::string> UrlHost(std::string_view url);

// The default origin rule: a request without Origin is accepted; otherwise the host part of the first
// Origin value must equal the request's Host byte for byte.
bool CheckSameOrigin(const http::Request& request);

// Guard against DNS rebinding: true when the name in the Host value (port removed) is an IP address,
// "localhost", a name under ".localhost", or this machine's host name, ignoring case.
bool IsLocalHost(std::string_view host);

// RFC 6455 4.2.2: Base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string ComputeAcceptKey(std::string_view key);

// The whole 101 response for a challenge key.
std::string SwitchingProtocolsResponse(std::string_view key);

}  // namespace platform::websocket
