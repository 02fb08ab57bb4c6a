#pragma once
// Reading a JSON object into a record of text fields, by the reading rules of Reader.hpp.
#include <span>
#include <string>
#include <string_view>

#include "platform/Error.hpp"

namespace platform::json {

// A text field of a record: its JSON key and the string it is read into.
struct TextField {
  std::string_view key;
  std::string* into;
};

// Reads a JSON object into a record made of text fields, given in declaration order. A key goes to
// the field whose key equals it, or else to the first field whose key equals it ignoring the case
// of ASCII letters; other keys are skipped with their values. A string fills its field (the last
// one wins), a null leaves it as it was, and any other value leaves it as it was and makes the read
// return an error once it has filled the rest. A top-level null fills nothing and is no error; any
// other top-level value that is not an object fills nothing and is an error.
platform::Error ReadRecord(std::string_view text, std::span<const TextField> fields);

}  // namespace platform::json
