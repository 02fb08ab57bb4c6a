/*
 * Tests bytes against two token alphabets, HTTP's given as the characters allowed and MIME's as
 * visible ASCII less the ones excluded, and scans header lists with the first. TokenListContains
 * shortens its own view of the list from the front, one element a round.
 */
#include "platform/text/Token.hpp"

#include <algorithm>

#include "platform/text/Ascii.hpp"

namespace platform::text {

bool IsTokenChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (IsAlnum(ch)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool IsMimeTokenChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsMimeToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsMimeTokenChar); }

namespace {
void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}
}  // namespace

bool TokenListContains(std::string_view list, std::string_view token) {
  for (;;) {
    SkipBlanks(list);
    std::size_t n = 0;
    while (n < list.size() && IsTokenChar(list[n])) ++n;
    // An empty element ends the scan as well: ", upgrade" gives false for "upgrade".
    if (n == 0) return false;
    std::string_view element = list.substr(0, n);
    list.remove_prefix(n);
    SkipBlanks(list);
    // Checked before the comparison, so a name with more behind it does not match: "upgrade;q=1"
    // gives false for "upgrade".
    if (!list.empty() && list.front() != ',') return false;
    if (EqualFold(element, token)) return true;
    if (list.empty()) return false;
    list.remove_prefix(1);
  }
}

}  // namespace platform::text
