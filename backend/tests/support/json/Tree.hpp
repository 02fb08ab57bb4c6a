#pragma once
// The generic JSON value tree: every JSON text read into values and written back from them. The
// server never builds one (the relay joins written objects, records are read field by field); the
// tree is the reference that the unit tests, the fuzz target and the benchmarks hold the
// production reader and writer against. It follows the same rules: Reader.hpp and Writer.hpp.
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.hpp"
#include "platform/json/Reader.hpp"
#include "platform/json/Writer.hpp"
#include "support/json/Value.hpp"

namespace platform::json {

// Reads a generic object. Top-level null: out becomes std::nullopt and no error. Any other
// top-level value that is not an object: out becomes std::nullopt and an error. A text that is not
// JSON: out untouched and an error. A repeated key keeps its last value. The error is always the
// one CheckObject gives for the text.
platform::Error ReadObject(std::string_view text, std::optional<Object>& out);

// Reads any one JSON value. A text that is not JSON leaves out untouched.
platform::Error ReadValue(std::string_view text, Value& out);

// Writes by the rules of Writer.hpp: compact, keys in ascending byte order at every level.
std::string WriteObject(const Object& object);
std::string WriteValue(const Value& value);

}  // namespace platform::json
