#pragma once
// HTTP tokens (RFC 7230 section 3.2.6) and comma-separated token lists.
#include <string_view>

#include "platform/text/Ascii.hpp"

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

// Calls fn for each element of a comma-separated list, without the white space around it; empty
// elements are skipped (RFC 9110 section 5.6.1). Unlike TokenListContains, which keeps the lenient
// reading that the WebSocket upgrade's checks rely on, this is the strict list grammar that request
// framing (Transfer-Encoding, Connection) is decided by.
template <typename Fn>
void ForEachListElement(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = TrimBlanks(list.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace platform::text
