#pragma once
// ASCII case and blanks. Bytes outside ASCII are left as they are: header names, methods, scheme
// and host names are compared by their ASCII letters only, whatever the locale.
#include <string>
#include <string_view>

namespace platform::text {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
constexpr char Lower(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char Upper(char c) { return IsLower(c) ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string ToLower(std::string_view s);

// The text with its first byte in lower case when that byte is an ASCII capital.
std::string LowerFirst(std::string s);

// ASCII case-insensitive comparisons.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool HasSuffixFold(std::string_view s, std::string_view suffix);

// The six blanks of C's isspace: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
std::string_view TrimSpace(std::string_view s);

// The blanks around the parts of a header field's value: space, tab, carriage return, line feed.
// (Vertical tab and form feed are not blanks in HTTP: they stay part of the value.)
constexpr bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view TrimFieldSpace(std::string_view s);
std::string_view TrimTrailingFieldSpace(std::string_view s);

// HTTP's optional white space (RFC 9110 section 5.6.3): blanks and tabs only.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
std::string_view TrimBlanks(std::string_view s);
std::string_view TrimLeadingBlanks(std::string_view s);

}  // namespace platform::text
