#pragma once
// Reading JSON (RFC 8259): into generic values (here), into an object's written form (Written.hpp)
// and into records (Record.hpp); this header brings in all three.
//
// Every read first requires the whole text to be one JSON value with only JSON white space (space,
// tab, carriage return, line feed) around it, nested at most MaxDepth levels, and fills nothing
// when it is not. Strings have their escapes resolved; a lone surrogate escape and each byte that
// is not part of valid UTF-8 become U+FFFD. A number too large for a double is an error and reads
// as null; one too small reads as zero.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.hpp"
#include "platform/json/Record.hpp"
#include "platform/json/Value.hpp"
#include "platform/json/Written.hpp"

namespace platform::json {

// Objects and lists nested deeper than this are refused.
inline constexpr std::size_t MaxDepth = 10000;

// Reads a generic object. Top-level null: out becomes std::nullopt and no error. Any other
// top-level value that is not an object: out becomes std::nullopt and an error. A text that is not
// JSON: out untouched and an error. A repeated key keeps its last value.
platform::Error ReadObject(std::string_view text, std::optional<Object>& out);

// The error that ReadObject would return for the text, found without building anything.
platform::Error CheckObject(std::string_view text);

// Reads any one JSON value. A text that is not JSON leaves out untouched.
platform::Error ReadValue(std::string_view text, Value& out);

}  // namespace platform::json
