/*
 * Holds header fields in two places, the lines of a received head and a list of added strings, and
 * answers lookups and edits over both as if they were one. Names are made canonical on the way in,
 * in place for received lines and in a copy for added ones. Lookups go through the received lines
 * first, so a received value comes before an added one of the same name. The printed form relies
 * on those canonical names, because it sorts and groups them by exact bytes.
 */
#include "platform/http/Header.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/text/Ascii.hpp"
#include "platform/text/Token.hpp"

namespace platform::http {

std::string CanonicalKey(std::string_view name) {
  for (char c : name) {
    if (!text::IsTokenChar(c)) return std::string(name);  // not a token: left as it is
  }
  std::string out(name);
  // A digit takes the place of a first letter and clears the flag, so "x-2nd-id" becomes
  // "X-2nd-Id".
  bool upper = true;
  for (char& c : out) {
    c = upper ? text::Upper(c) : text::Lower(c);
    upper = (c == '-');
  }
  return out;
}

Header::Header(HeadBytes received) : received_(std::move(received)) {
  // The received names are tokens, so making them canonical changes letters' case only and can be
  // done where they are held.
  char* base = received_.data();
  received_.ForEach([&](std::size_t, std::string_view line) {
    // ForEach hands out read-only views, so the line's offset is applied to the writable base.
    char* c = base + (line.data() - received_.bytes().data());
    bool upper = true;
    // There is no length check here: each line must hold a colon, which HeadParser::Field checks
    // before it keeps one.
    for (; *c != ':'; ++c) {
      *c = upper ? text::Upper(*c) : text::Lower(*c);
      upper = (*c == '-');
    }
    return true;
  });
}

void Header::Add(std::string_view name, std::string_view value) {
  // An answer's head gets its handful of fields at once rather than by doubling.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(CanonicalKey(name), std::string(value));
}

// A replaced field moves behind the other added ones. Neither argument may view an added field of
// that name, since Del destroys its string before Add copies.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::vector<std::size_t> gone;
  received_.ForEach([&](std::size_t i, std::string_view line) {
    if (HeadBytes::NameIs(line, name)) gone.push_back(i);
    return true;
  });
  // Hiding waits until the walk is over, so the fields do not change under ForEach.
  for (std::size_t i : gone) received_.Hide(i);
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFold(f.first, name); });
}

// Stored names are canonical, so a lookup compares without regard to case instead of building a key.
bool Header::Has(std::string_view name) const {
  bool found = false;
  // Returning false ends the walk at the first match, so a later line cannot reset the flag.
  received_.ForEach([&](std::size_t, std::string_view line) { return !(found = HeadBytes::NameIs(line, name)); });
  return found ||
         std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return text::EqualFold(f.first, name); });
}

std::string_view Header::Get(std::string_view name) const {
  std::string_view value;
  // The flag tells a received field with an empty value, which is the answer, from no received
  // field at all.
  bool found = false;
  received_.ForEach([&](std::size_t, std::string_view line) {
    if (!HeadBytes::NameIs(line, name)) return true;
    value = HeadBytes::ValueOf(line);
    found = true;
    return false;
  });
  if (found) return value;
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  received_.ForEach([&](std::size_t, std::string_view line) {
    if (HeadBytes::NameIs(line, name)) out.push_back(HeadBytes::ValueOf(line));
    return true;
  });
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

void AppendMapForm(std::string& out, const Header& header, const std::vector<std::string_view>& masked) {
  // The received fields sorted by name by their offsets alone (ties in received order), the added
  // ones by pointer; the two runs are merged as they are written, received before added.
  const HeadBytes& held = header.received();
  std::vector<std::uint32_t> got;
  got.reserve(held.fieldCount());
  held.ForEach([&](std::size_t, std::string_view line) {
    got.push_back(static_cast<std::uint32_t>(line.data() - held.bytes().data()));
    return true;
  });
  // std::sort is not stable, so equal names are ordered by offset, which rises in received order.
  std::sort(got.begin(), got.end(), [&](std::uint32_t a, std::uint32_t b) {
    std::string_view na = held.NameAt(a), nb = held.NameAt(b);
    int c = na.compare(nb);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<const Header::Field*> added;
  added.reserve(header.Fields().size());
  for (const auto& f : header.Fields()) added.push_back(&f);
  std::stable_sort(added.begin(), added.end(),
                   [](const Header::Field* a, const Header::Field* b) { return a->first < b->first; });

  out.reserve(out.size() + held.size() + 8);
  out.append("map[");
  std::string_view group;
  bool any = false, mask = false;
  auto emit = [&](std::string_view name, std::string_view value) {
    // The first entry is told by the flag, as the empty starting group would equal an empty name.
    if (!any || name != group) {
      if (any) out.append("] ");
      out.append(name).append(":[");
      group = name;
      // Looked up once per group by exact bytes, so a masked name in another case would not match.
      mask = std::find(masked.begin(), masked.end(), name) != masked.end();
      any = true;
    } else {
      out.push_back(' ');
    }
    out.append(mask ? std::string_view("***") : value);
  };
  std::size_t i = 0, j = 0;
  while (i < got.size() || j < added.size()) {
    // On equal names the received field goes first and both runs share one group: received
    // "Accept" values a and b with an added c give "map[Accept:[a b c]]".
    if (j == added.size() || (i < got.size() && held.NameAt(got[i]) <= std::string_view(added[j]->first))) {
      std::string_view line = held.LineAt(got[i++]);
      emit(HeadBytes::NameOf(line), HeadBytes::ValueOf(line));
    } else {
      emit(added[j]->first, added[j]->second);
      ++j;
    }
  }
  // Closes the last group; with no fields the result is "map[]".
  if (any) out.push_back(']');
  out.push_back(']');
}

std::string DefaultMapForm(const Header& header, const std::vector<std::string_view>& masked) {
  std::string out;
  AppendMapForm(out, header, masked);
  return out;
}

}  // namespace platform::http
