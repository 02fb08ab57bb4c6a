#include "platform/http/Header.hpp"

#include <algorithm>

#include "platform/text/Ascii.hpp"
#include "platform/text/Token.hpp"

namespace platform::http {

std::string CanonicalKey(std::string_view name) {
  for (char c : name) {
    if (!text::IsTokenChar(c)) return std::string(name);  // not a token: left as it is
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? text::Upper(c) : text::Lower(c);
    upper = (c == '-');
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalKey(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFold(f.first, name); });
}

// Stored names are canonical, so a lookup compares without regard to case instead of building a key.
bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return text::EqualFold(f.first, name); });
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (text::EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

std::string DefaultMapForm(const Header& header, const std::vector<std::string_view>& masked) {
  // Stable sort by name keeps the values of one name in received order.
  std::vector<const Header::Field*> sorted;
  sorted.reserve(header.Fields().size());
  for (const auto& f : header.Fields()) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Header::Field* a, const Header::Field* b) { return a->first < b->first; });
  std::string out = "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    const std::string& name = sorted[i]->first;
    bool first = (i == 0 || sorted[i - 1]->first != name);
    bool last = (i + 1 == sorted.size() || sorted[i + 1]->first != name);
    if (first) {
      if (i != 0) out.push_back(' ');
      out.append(name);
      out.append(":[");
    } else {
      out.push_back(' ');
    }
    bool mask = std::find(masked.begin(), masked.end(), std::string_view(name)) != masked.end();
    out.append(mask ? std::string_view("***") : std::string_view(sorted[i]->second));
    if (last) out.push_back(']');
  }
  out.push_back(']');
  return out;
}

}  // namespace platform::http
