#pragma once
// Header fields of a request or a response: canonical names, every value in the order received.
// A request's fields are read from the bytes of its head where they arrived (HeadBytes); fields
// added later are held as strings after them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/HeadBytes.hpp"

namespace platform::http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen in upper case,
// all other letters in lower case. A name holding a byte that is not a token character (or a blank)
// is returned unchanged.
std::string CanonicalKey(std::string_view name);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  // The fields of a received head; their names are made canonical where they are held.
  explicit Header(HeadBytes received);

  void Add(std::string_view name, std::string_view value);  // appends; the name is canonicalised
  void Set(std::string_view name, std::string_view value);  // replaces every field of that name
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  std::string_view Get(std::string_view name) const;  // the first value, or "" when absent
  std::vector<std::string_view> Values(std::string_view name) const;
  // The fields added with Add and Set (all of a response's fields); a request's received fields
  // are not among them: ForEach shows every field.
  const std::vector<Field>& Fields() const { return fields_; }

  // Calls f(name, value) for every field: the received ones in received order, then the added ones.
  template <class F>
  void ForEach(F&& f) const {
    received_.ForEach([&](std::size_t, std::string_view line) {
      f(HeadBytes::NameOf(line), HeadBytes::ValueOf(line));
      return true;
    });
    for (const auto& [name, value] : fields_) f(std::string_view(name), std::string_view(value));
  }

  const HeadBytes& received() const { return received_; }

 private:
  HeadBytes received_;         // names canonical, in received order
  std::vector<Field> fields_;  // names canonical, in the order added
};

// The printed form of header fields: "map[" + entries sorted by canonical name (byte order), each
// "Name:[v1 v2]" with the values in received order, entries separated by one blank, then "]".
// Values of the fields named in `masked` (canonical names) are each printed as "***".
std::string DefaultMapForm(const Header& header, const std::vector<std::string_view>& masked = {});
// The same, appended to `out`: written from the held fields in sorted order, no copy of them made.
void AppendMapForm(std::string& out, const Header& header, const std::vector<std::string_view>& masked = {});

}  // namespace platform::http
