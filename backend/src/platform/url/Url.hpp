#pragma once
#include "platform/console/Quote.hpp"
// URL handling of the HTTP client: reading a request URL the way a URL parser does (control
// characters refused, spaces and non-ASCII bytes percent-encoded), resolving a redirect's Location,
// and the forms a URL takes inside error texts.
#include <optional>
#include <string>
#include <string_view>

namespace platform::httpclient {

struct Url {
  std::string text;      // the normalized form that is sent (scheme in lower case, bytes escaped)
  std::string scheme;    // lower case; empty for a reference without scheme
  bool hasAuthority = false;
  std::string userinfo;  // as written, without the "@"
  std::string host;      // as written, brackets of an IPv6 literal included
  std::string port;      // digits, possibly empty
  std::string path;      // escaped
  std::optional<std::string> query;     // escaped, without "?"
  std::optional<std::string> fragment;  // escaped, without "#"
};

struct ParsedUrl {
  Url url;
  std::optional<std::string> error;  // the cause when the text does not read as a URL
};

// Reads a URL or a URL reference. A text with a control character, a bad percent escape, a bad
// port or a bad host character is refused with a cause.
ParsedUrl ParseUrl(std::string_view text);

// Resolves a reference (a redirect's Location) against an absolute base URL (RFC 3986, section 5).
ParsedUrl ResolveReference(const Url& base, std::string_view reference);

// The URL with a password replaced by "***" (user name kept), as shown once a request was sent.
std::string Redacted(const Url& url);

// The URL without user information and fragment, as sent in a Referer header.
std::string RefererForm(const Url& url);

// Double-quoted form used in error texts.
using platform::console::Quote;

// Host without IPv6 brackets, and the port with the scheme's default filled in.
std::string HostName(const Url& url);
std::string PortOrDefault(const Url& url);

}  // namespace platform::httpclient
