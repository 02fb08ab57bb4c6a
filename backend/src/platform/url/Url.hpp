#pragma once
// Reading URLs (RFC 3986 generic syntax, with the leniency of common URL parsers): a request URL
// the way a URL parser does (control characters refused, spaces and non-ASCII bytes
// percent-encoded), a redirect's Location resolved, the forms a URL takes inside error texts, and
// the host of an Origin value.
#include <optional>
#include <string>
#include <string_view>


namespace platform::url {

// Where reading an Origin value differs from reading a request URL. A request URL is read as a URL
// parser reads what a program hands it; an Origin value comes from a client and names the page's
// host, so its host and userinfo are held to RFC 3986 and every escape it holds must be whole.
struct Rules {
  bool controlsInFragment = false;        // control characters after "#" are left unread
  bool fragmentEscapesChecked = false;    // a bad escape in the fragment refuses the URL
  bool opaquePathChecked = true;          // a bad escape in "scheme:path" (no "/") refuses the URL
  bool hostEscapesNonAsciiOnly = false;   // RFC 3986 3.2.2 and RFC 6874 zones: see HostEscapesValid
  bool userinfoAsciiOnly = false;         // bytes outside ASCII refuse the userinfo
  bool ipv6LiteralToLastBracket = false;  // "[...]" ends at the last "]" rather than the first
};
inline constexpr Rules kRequestRules{};
inline constexpr Rules kOriginRules{true, true, false, true, true, true};

struct Url {
  std::string text;    // the normalized form that is sent (scheme in lower case, bytes escaped)
  std::string scheme;  // lower case; empty for a reference without scheme
  bool hasAuthority = false;
  std::string userinfo;                 // as written, without the "@"
  std::string host;                     // as written, brackets of an IPv6 literal included
  std::string port;                     // digits, possibly empty
  bool portColon = false;               // a ":" follows the host, even with no digits after it
  std::string path;                     // escaped
  std::optional<std::string> query;     // escaped, without "?"
  std::optional<std::string> fragment;  // escaped, without "#"
};

struct ParsedUrl {
  Url url;
  std::optional<std::string> error;  // the cause when the text does not read as a URL
};

// Reads a URL or a URL reference. A text with a control character, a bad percent escape, a bad
// port or a bad host character is refused with a cause.
ParsedUrl ParseUrl(std::string_view text, const Rules& rules = kRequestRules);

// Resolves a reference (a redirect's Location) against an absolute base URL (RFC 3986, section 5).
ParsedUrl ResolveReference(const Url& base, std::string_view reference);

// The URL with a password replaced by "***" (user name kept), as shown once a request was sent.
std::string Redacted(const Url& url);

// The URL without user information and fragment, as sent in a Referer header.
std::string RefererForm(const Url& url);

// Host without IPv6 brackets, and the port with the scheme's default filled in.
std::string HostName(const Url& url);
std::string PortOrDefault(const Url& url);

// An empty text, or ":" and digits only: the port that may follow a host.
bool ValidPort(std::string_view colonPort);

// A port that a connection can be made to: none (the scheme's default) or a number up to 65535.
// A URL reads with any digits there; only dialling it fails.
bool DialablePort(const Url& url);

// The host of a URL with its port as written ("[::1]:80", "localhost:"), percent-escapes decoded;
// empty when the URL has no authority, nullopt when it does not read under the Origin rules.
std::optional<std::string> OriginHost(std::string_view text);

}  // namespace platform::url
