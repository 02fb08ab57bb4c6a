/*
 * Splits a URL or reference into parts, checks them, and puts them together again as one
 * normalized text. ParseUrl cuts from the outside in: fragment, scheme, query, authority, then
 * path, each cut leaving less for the next. ParseAuthority reads user information, host and port,
 * and Compose writes the text from the finished parts. ResolveReference, Redacted and RefererForm
 * change the parts of a separate Url and compose again, so the text must be rebuilt after a part
 * changes. Rules passed down from the caller decide how strictly a text is read; no state is
 * shared between calls.
 */
#include "platform/url/Url.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/text/Ascii.hpp"
#include "platform/text/Hex.hpp"
#include "platform/text/Percent.hpp"
#include "platform/text/Quote.hpp"

namespace platform::url {
namespace {

using platform::text::Quote;

bool Unreserved(unsigned char c) {
  return text::IsAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The cause for the first "%" of the text that is not followed by two hex digits.
std::optional<std::string> CheckEscapes(std::string_view s) {
  const size_t i = text::FindBadEscape(s);
  if (i == std::string_view::npos) return std::nullopt;
  // Quotes the "%" and at most two bytes after it, fewer at the end of the text: "a%zz1" reports
  // "%zz", "a%2" reports "%2".
  return "invalid URL escape " + Quote(s.substr(i, std::min<size_t>(3, s.size() - i)));
}

// Query and fragment keep what they hold, with the bytes a URL parser escapes there escaped.
std::string EscapeQueryOrFragment(std::string_view s, bool fragment) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A "%" is not in this set, so escapes already written are kept and not doubled. The backquote
    // is escaped in a fragment but left alone in a query.
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || (fragment && c == '`')) {
      text::AppendPercentEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// RFC 3986 section 2.2's sub-delims, allowed in a host and in the userinfo.
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

bool OneOf(std::string_view set, unsigned char c) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// Besides the sub-delims, a host may hold the bytes that common URL parsers leave as they are.
bool HostByteAllowed(unsigned char c) {
  return c >= 0x80 || Unreserved(c) || OneOf(kSubDelims, c) || OneOf(":[]<>\"%", c);
}

// RFC 3986 3.2.2: in a host, escapes stand only for bytes outside ASCII; RFC 6874 adds "%25" before
// an IPv6 zone, and in the zone an escaped blank or an escaped ASCII byte that a host may hold.
// Every escape of the host is whole here.
bool HostEscapesValid(std::string_view host) {
  // The zone starts at the first "%25" inside a bracketed host: in "[fe80::1%25eth0]" that is
  // offset 8. Without a bracket or a "%25" there is no zone, and the stricter branch below applies
  // to the whole host.
  const size_t zone =
      !host.empty() && host[0] == '[' ? host.substr(0, host.size() - 1).find("%25") : std::string_view::npos;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') continue;
    const bool pct25 = host.substr(i, 3) == "%25";
    // Reads two bytes past the "%" without a bounds check, which is why CheckEscapes must have
    // accepted the host first.
    const auto v = static_cast<unsigned char>(text::HexValue(host[i + 1]) << 4 | text::HexValue(host[i + 2]));
    if (zone != std::string_view::npos && i >= zone) {
      // Inside the zone "%20" and "%41" pass, while "%2F" (a slash) and "%C3" are refused. Outside
      // it the reverse holds for letters: "%41" is refused and "%C3" passes.
      if (!pct25 && v != ' ' && (v >= 0x80 || !HostByteAllowed(v))) return false;
    } else if (v < 0x80 && !pct25) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool UserinfoByteAllowed(unsigned char c) {
  return c >= 0x80 || Unreserved(c) || OneOf(kSubDelims, c) || OneOf(":%@", c);
}

// Reads "userinfo@host:port" into the URL; returns a cause on failure.
std::optional<std::string> ParseAuthority(std::string_view authority, const Rules& rules, Url& url) {
  // The last "@" divides, so an earlier one belongs to the user information: "a@b@h" has the user
  // information "a@b" and the host "h".
  size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (unsigned char c : userinfo) {
      if (!UserinfoByteAllowed(c) || (rules.userinfoAsciiOnly && c >= 0x80)) {
        return std::string("net/url: invalid userinfo");
      }
    }
    if (auto e = CheckEscapes(userinfo)) return e;
    url.userinfo = std::string(userinfo);
    hostport = authority.substr(at + 1);
  }
  std::string_view host = hostport;
  std::string_view colonPort;
  if (!hostport.empty() && hostport[0] == '[') {
    // Colons inside the brackets are part of the address, so the port is looked for only after the
    // closing bracket: "[::1]:80" gives the host "[::1]" and the port text ":80". Anything else
    // after the bracket fails ValidPort.
    size_t close = rules.ipv6LiteralToLastBracket ? hostport.rfind(']') : hostport.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    colonPort = hostport.substr(close + 1);
    if (!ValidPort(colonPort)) return "invalid port " + Quote(colonPort) + " after host";
    host = hostport.substr(0, close + 1);
  } else {
    // Only the last colon starts the port, and what follows it must be digits or nothing. An
    // earlier colon stays in the host, where HostByteAllowed accepts it.
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      colonPort = hostport.substr(colon);
      if (!ValidPort(colonPort)) return "invalid port " + Quote(colonPort) + " after host";
      host = hostport.substr(0, colon);
    }
  }
  for (unsigned char c : host) {
    if (!HostByteAllowed(c))
      return "invalid character " + Quote(std::string(1, static_cast<char>(c))) + " in host name";
  }
  // Must come before HostEscapesValid, which relies on two hex digits after every "%".
  if (auto e = CheckEscapes(host)) return e;
  if (rules.hostEscapesNonAsciiOnly && !HostEscapesValid(host)) return "invalid URL escape in host " + Quote(host);
  url.host = std::string(host);
  // Keeps "localhost:" apart from "localhost": both have an empty port, but OriginHost writes the
  // colon back for the first.
  url.portColon = !colonPort.empty();
  url.port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
  return std::nullopt;
}

// Rebuilds the text from the parts, which must already be escaped, since nothing is escaped here.
// An empty port drops its colon and empty user information its "@". Query and fragment are written
// whenever they are set, even if empty, so "/a?" keeps its "?".
void Compose(Url& url) {
  std::string& t = url.text;
  t.clear();
  if (!url.scheme.empty()) {
    t += url.scheme;
    t += ':';
  }
  if (url.hasAuthority) {
    t += "//";
    if (!url.userinfo.empty()) {
      t += url.userinfo;
      t += '@';
    }
    t += url.host;
    if (!url.port.empty()) {
      t += ':';
      t += url.port;
    }
  }
  t += url.path;
  if (url.query) {
    t += '?';
    t += *url.query;
  }
  if (url.fragment) {
    t += '#';
    t += *url.fragment;
  }
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  // Works as a stack of segments, viewing into the path given: "/a/b/../c" pushes a and b, drops
  // b, pushes c and gives "/a/c".
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path[0] == '/';
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailingSlash = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so a path cannot climb above its root:
      // "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      // Empty segments are kept too. That preserves "/a//b", and the final slash of "/a/" comes
      // back from the empty segment after it.
      out.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result;
  if (absolute) result.push_back('/');
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result.push_back('/');
    result.append(out[i]);
  }
  // A path ending in a dot segment names a directory and ends in a slash: "/a/b/.." gives "/a/".
  // The check of the last byte keeps "/.." at "/" instead of "//".
  if (trailingSlash && (result.empty() || result.back() != '/')) result.push_back('/');
  return result;
}

}  // namespace

ParsedUrl ParseUrl(std::string_view text, const Rules& rules) {
  ParsedUrl result;
  Url& url = result.url;
  const size_t hash = text.find('#');
  // Without a "#" the offset is npos, and the substr covers the whole text under either rule.
  for (unsigned char c : rules.controlsInFragment ? text.substr(0, hash) : text) {
    if (c < 0x20 || c == 0x7f) {
      result.error = "net/url: invalid control character in URL";
      return result;
    }
  }
  std::string_view rest = text;
  if (hash != std::string_view::npos) {
    if (rules.fragmentEscapesChecked) {
      if (auto e = CheckEscapes(rest.substr(hash + 1))) {
        result.error = std::move(e);
        return result;
      }
    }
    // The fragment goes first because it may hold "?", ":" and "/", which would mislead the
    // searches below.
    url.fragment = EscapeQueryOrFragment(rest.substr(hash + 1), true);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (text::IsAlpha(rest[i])) continue;
    if (text::IsDigit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        result.error = "missing protocol scheme";
        return result;
      }
      url.scheme = text::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Reached at the colon that ends the scheme or at the first byte no scheme may hold, such as
    // "/", which leaves the scheme empty.
    break;
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    // Splits at the first "?"; later ones stay in the query. A query's escapes are not checked,
    // unlike those of the host and user information.
    url.query = EscapeQueryOrFragment(rest.substr(question + 1), false);
    rest = rest.substr(0, question);
  }
  // Without a scheme, a colon before the first slash would be ambiguous. "./1a:b" passes since its
  // first segment is ".", and "//h:80" passes since its first segment is empty.
  if (url.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      result.error = "first path segment in URL cannot contain colon";
      return result;
    }
  }
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The slash stays with the path; an authority with no slash after it leaves the path empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto e = ParseAuthority(authority, rules, url)) {
      result.error = std::move(e);
      return result;
    }
  }
  // A scheme followed by neither "//" nor "/", as in "mailto:a". Whether a bad escape refuses such
  // a path depends on the rules.
  const bool opaque = !url.scheme.empty() && !url.hasAuthority && (rest.empty() || rest[0] != '/');
  if (auto e = opaque && !rules.opaquePathChecked ? std::nullopt : CheckEscapes(rest)) {
    result.error = std::move(e);
    return result;
  }
  // Every escape was checked above, so the path decodes whole when it must be escaped anew.
  url.path = text::EscapeUrlPath(rest);
  Compose(url);
  return result;
}

ParsedUrl ResolveReference(const Url& base, std::string_view reference) {
  ParsedUrl ref = ParseUrl(reference);
  if (ref.error) return ref;
  Url target;
  const Url& r = ref.url;
  // The first part the reference has, in the order scheme, authority, path, decides where the base
  // stops contributing; what comes after that part is taken from the reference.
  if (!r.scheme.empty()) {
    target = r;
    target.path = RemoveDotSegments(r.path);
  } else {
    target.scheme = base.scheme;
    if (r.hasAuthority) {
      target.hasAuthority = true;
      target.userinfo = r.userinfo;
      target.host = r.host;
      target.port = r.port;
      target.path = RemoveDotSegments(r.path);
      target.query = r.query;
    } else {
      target.hasAuthority = base.hasAuthority;
      target.userinfo = base.userinfo;
      target.host = base.host;
      target.port = base.port;
      if (r.path.empty()) {
        target.path = base.path;
        // A reference without a path keeps the base path: "?x=1" replaces the query, while "#top"
        // alone keeps the base query too.
        target.query = r.query ? r.query : base.query;
      } else {
        if (r.path[0] == '/') {
          target.path = RemoveDotSegments(r.path);
        } else {
          std::string merged;
          if (base.hasAuthority && base.path.empty()) {
            merged = "/" + r.path;
          } else {
            // Replaces what follows the last slash of the base path: "/a/b/c" with "d" gives
            // "/a/b/d". Dot segments are removed after the merge, so "../d" gives "/a/d".
            size_t lastSlash = base.path.rfind('/');
            merged = (lastSlash == std::string::npos ? std::string() : base.path.substr(0, lastSlash + 1)) + r.path;
          }
          target.path = RemoveDotSegments(merged);
        }
        target.query = r.query;
      }
    }
  }
  // The base's fragment is not inherited, even when the reference has none.
  target.fragment = r.fragment;
  Compose(target);
  ParsedUrl out;
  out.url = std::move(target);
  return out;
}

std::string Redacted(const Url& url) {
  // The first colon ends the user name, so "u:p:q" becomes "u:***". With no colon there is no
  // password to hide, and the text is returned as it is.
  size_t colon = url.userinfo.find(':');
  if (colon == std::string::npos) return url.text;
  Url copy = url;
  copy.userinfo = url.userinfo.substr(0, colon) + ":***";
  Compose(copy);
  return copy.text;
}

std::string RefererForm(const Url& url) {
  Url copy = url;
  copy.userinfo.clear();
  copy.fragment.reset();
  Compose(copy);
  return copy.text;
}

std::string HostName(const Url& url) {
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    return url.host.substr(1, url.host.size() - 2);
  }
  return url.host;
}

bool ValidPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  // A lone ":" passes, as there is no byte to fail the test. Length and value are not limited
  // here; DialablePort checks the range.
  return std::all_of(colonPort.begin() + 1, colonPort.end(), text::IsDigit);
}

std::optional<std::string> OriginHost(std::string_view text) {
  ParsedUrl parsed = ParseUrl(text, kOriginRules);
  if (parsed.error) return std::nullopt;
  std::string written = parsed.url.host;
  if (parsed.url.portColon) written += ':' + parsed.url.port;
  // Decoding comes after parsing, so a decoded byte cannot shift where the host or port was split.
  // "[fe80::1%25eth0]:80" becomes "[fe80::1%eth0]:80".
  std::string host;
  if (!text::PercentDecode(written, host)) return std::nullopt;
  return host;
}

bool DialablePort(const Url& url) {
  unsigned value = 0;
  for (char c : url.port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Leaving as soon as the value passes 65535 keeps a long run of digits from overflowing it.
    // The port must hold digits only, as ParseUrl ensures; leading zeros do no harm, and an empty
    // port gives true.
    if (value > 65535) return false;
  }
  return true;
}

std::string PortOrDefault(const Url& url) {
  if (!url.port.empty()) return url.port;
  // The comparison relies on the lower-case scheme that ParseUrl stores; any scheme other than
  // "https" gets 80.
  return url.scheme == "https" ? "443" : "80";
}

}  // namespace platform::url
