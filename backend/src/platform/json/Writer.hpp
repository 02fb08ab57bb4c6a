#pragma once
// Writing JSON: compact (no white space between tokens, no line end), object keys in ascending
// byte order at every level, texts escaped HTML-safe, numbers in their shortest round-trip form.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// The pieces, for writing records field by field and for joining written objects.

// A text between double quotes. Escaped are exactly: " \ as \" \\, line feed, carriage return and
// tab as \n \r \t, every other character below U+0020 as \u00xx, < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 \u2029, and each byte that is not part of valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view text);

// The shortest decimal form that reads back as the same double: plain notation for 0 and for
// magnitudes from 1e-6 up to but not including 1e21 (no fraction part when integral), otherwise
// d[.ddd]e±x with the exponent's sign and without leading zeros. A value that is not finite, which
// JSON cannot hold and the reader never gives, is written null.
void AppendNumber(std::string& out, double number);

// An integer in decimal, with a leading minus sign when negative.
void AppendInteger(std::string& out, std::int64_t number);

}  // namespace platform::json
