#pragma once
// HTTP tokens (RFC 7230 section 3.2.6) and comma-separated token lists.
#include <string_view>

namespace platform::text {

// tchar: "!#$%&'*+-.^_`|~", digits and letters (the same set as RFC 2616's CHAR minus CTLs and
// separators).
bool IsTokenChar(char c);
bool IsToken(std::string_view s);  // one or more tchar

// A MIME token (RFC 2045 section 5.1): visible ASCII except its tspecials. Media types are read by
// this older grammar, which, unlike HTTP's, lets "{" and "}" stand in a token.
bool IsMimeTokenChar(char c);
bool IsMimeToken(std::string_view s);

// True when one field value, read as a comma-separated list of tokens with optional blanks or tabs
// around them, holds `token` (ASCII case-insensitive). The list is read only up to its first element
// that is not a bare token followed by a comma or by the value's end.
bool TokenListContains(std::string_view fieldValue, std::string_view token);

}  // namespace platform::text
