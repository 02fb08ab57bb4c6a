/*
 * Folds case and trims blanks byte by byte through the header's constexpr predicates, so no locale
 * takes part. The prefix and suffix tests cut a slice of matching length and hand it to EqualFold,
 * and the trims share two templates that take the set of blanks as a parameter. The trims copy
 * nothing: they return views into the caller's text, which must outlive them.
 */
#include "platform/text/Ascii.hpp"

namespace platform::text {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = Lower(s[0]);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  // Without the size test first, the subtraction would wrap around for a suffix longer than s and
  // substr would throw.
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

namespace {
template <bool (*Blank)(char)>
std::string_view TrimFront(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  return s;
}
template <bool (*Blank)(char)>
std::string_view TrimBack(std::string_view s) {
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}
template <bool (*Blank)(char)>
std::string_view Trim(std::string_view s) {
  return TrimBack<Blank>(TrimFront<Blank>(s));
}
}  // namespace

std::string_view TrimSpace(std::string_view s) { return Trim<IsSpace>(s); }
std::string_view TrimFieldSpace(std::string_view s) { return Trim<IsFieldSpace>(s); }
std::string_view TrimBlanks(std::string_view s) { return Trim<IsBlank>(s); }
std::string_view TrimLeadingBlanks(std::string_view s) { return TrimFront<IsBlank>(s); }
std::string_view TrimTrailingFieldSpace(std::string_view s) { return TrimBack<IsFieldSpace>(s); }

}  // namespace platform::text
