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

}  // namespace platform::http
