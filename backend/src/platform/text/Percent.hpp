#pragma once
// Percent-coding of URL parts (RFC 3986 section 2.1).
#include <string>
#include <string_view>

namespace platform::text {

// Appends "%XY" for the byte, with upper-case hex digits.
void AppendPercentEscaped(std::string& out, unsigned char c);

// The offset of the first "%" not followed by two hex digits; npos when every escape is whole.
std::size_t FindBadEscape(std::string_view s);

// Decodes every "%XY" into its byte into `out`; false (with `out` unspecified) when a "%" is not
// followed by two hex digits.
bool PercentDecode(std::string_view in, std::string& out);

// Escapes a raw path (a file name, a cleaned request path) for a Location value or a link: every
// byte but the unreserved ones and "$&+,/:;=@" becomes "%XY"; a "%" here is a literal byte.
std::string EscapePath(std::string_view raw);

// Escapes the path of a URL as it was written, where a "%" already starts an escape: a path that
// holds only bytes a path may hold is kept as written (its escapes are not doubled); otherwise it is
// decoded and escaped anew by EscapePath.
std::string EscapeUrlPath(std::string_view written);

// Escapes only the bytes that may not stand in a header value's URL: controls, the blank, DEL and
// every byte outside ASCII.
std::string EscapeNonPrintable(std::string_view url);

}  // namespace platform::text
