#pragma once
// Header fields of a request or a response: canonical names, every value in the order received.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen in upper case,
// all other letters in lower case. A name holding a byte that is not a token character (or a blank)
// is returned unchanged.
std::string CanonicalKey(std::string_view name);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string_view value);  // appends; the name is canonicalised
  void Set(std::string_view name, std::string_view value);  // replaces every field of that name
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  std::string_view Get(std::string_view name) const;  // the first value, or "" when absent
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;  // names canonical, in received order
};

// The printed form of header fields: "map[" + entries sorted by canonical name (byte order), each
// "Name:[v1 v2]" with the values in received order, entries separated by one blank, then "]".
// Values of the fields named in `masked` (canonical names) are each printed as "***".
std::string DefaultMapForm(const Header& header, const std::vector<std::string_view>& masked = {});

}  // namespace platform::http
