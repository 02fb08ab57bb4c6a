#pragma once
// Reading JSON (RFC 8259) into generic values and into records.
//
// Every read first requires the whole text to be one JSON value with only JSON white space (space,
// tab, carriage return, line feed) around it, nested at most MaxDepth levels, and fills nothing
// when it is not. Strings have their escapes resolved; a lone surrogate escape and each byte that
// is not part of valid UTF-8 become U+FFFD. A number too large for a double is an error and reads
// as null; one too small reads as zero.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Error.hpp"
#include "platform/json/Value.hpp"

namespace platform::json {

// Objects and lists nested deeper than this are refused.
inline constexpr std::size_t MaxDepth = 10000;

// Reads a generic object. Top-level null: out becomes std::nullopt and no error. Any other
// top-level value that is not an object: out becomes std::nullopt and an error. A text that is not
// JSON: out untouched and an error. A repeated key keeps its last value.
platform::Error ReadObject(std::string_view text, std::optional<Object>& out);

// The error that ReadObject would return for the text, found without building anything.
platform::Error CheckObject(std::string_view text);

// An object read and written at once by the writing rules (Writer.hpp), with its top-level
// members kept apart so that one can be set before the object is put together (Join). Nested
// objects are already written, keys sorted and a repeated key's last value kept. No tree of values
// is built: memory is the written form, the decoded top-level keys and 32 bytes per top-level member
// (plus, while a nested object whose keys came out of order is put in order, one copy of it).
struct WrittenObject {
  struct Member {
    std::size_t keyBegin, keyEnd;    // the decoded key, in keys
    std::size_t spanBegin, spanEnd;  // the written member ("key":value), in text
  };
  std::string text;
  std::string keys;
  std::vector<Member> members;  // in ascending byte order of their keys, each key once

  // The object with the member `key` set to the written `value` (added, or replacing the one of
  // exactly that key), as one text.
  std::string Join(std::string_view key, std::string_view writtenValue) const;
};

// Reads a generic object as ReadObject does, with the same verdict for every text, into its written
// form: Join gives what WriteObject gives for the object that ReadObject reads with that member set.
// Nested objects whose keys are out of order are put in order by copying; a text that would make
// that copying exceed 32 times its own size plus 1 GiB (objects out of order nested thousands of
// levels deep around large contents) is refused with an error rather than hold its loop for long.
platform::Error ReadWritten(std::string_view text, std::optional<WrittenObject>& out);

// Reads any one JSON value. A text that is not JSON leaves out untouched.
platform::Error ReadValue(std::string_view text, Value& out);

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
