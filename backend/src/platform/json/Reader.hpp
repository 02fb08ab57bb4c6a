#pragma once
// Reading JSON (RFC 8259): the grammar check (here), into an object's written form (Written.hpp)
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
#include "platform/json/Written.hpp"

namespace platform::json {

// Objects and lists nested deeper than this are refused.
inline constexpr std::size_t MaxDepth = 10000;

// Whether the text is one JSON object: no error for an object and for a top-level null; an error
// for a text that is not JSON (the first fault and its offset), for a number too large for a
// double, and for any other top-level value ("json: cannot read string into an object"). Nothing
// is built.
platform::Error CheckObject(std::string_view text);

}  // namespace platform::json
