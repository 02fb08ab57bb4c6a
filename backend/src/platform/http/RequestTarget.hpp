#pragma once
// The request-target of RFC 9112 section 3.2: origin form "/p?q", absolute form "http://host/p?q"
// (its host then stands for the Host field) and "*". Pure; no I/O.
#include <string>
#include <string_view>

namespace platform::http {

struct RequestTarget {
  std::string path;      // percent-decoded, without the query
  std::string rawQuery;  // the text after the first "?", without it
  std::string host;      // the absolute form's authority; empty otherwise
  bool absolute = false;
};

// False for a target of no known form or with a malformed percent escape.
bool ParseRequestTarget(std::string_view target, RequestTarget& out);

// The value of a hexadecimal digit, or -1.
int HexDigit(char c);

// Percent-decoding of a path; false for "%" not followed by two hex digits.
bool PercentDecode(std::string_view in, std::string& out);

}  // namespace platform::http
