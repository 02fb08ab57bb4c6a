#pragma once
#include <string>

#include "platform/http/HeadParser.hpp"
#include "platform/http/Header.hpp"

namespace platform::http {

// What a handler sees of one request. The body is not offered: no handler of this server reads one;
// the connection discards whatever body is left.
struct Request {
  std::string method;      // as received, case kept
  std::string target;      // the request-target as received
  std::string path;        // percent-decoded path, without the query
  std::string rawQuery;    // the text after the first "?", without it
  std::string host;        // the Host field (kept apart from `header`)
  Header header;           // every other field, canonical names, received order
  std::string remoteAddr;  // "ip:port" of the client
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
};

// The handler's view of a parsed head (its field lines moved into the header). Returns the reason for a request
// that is refused with 400 ("missing required Host header"), or "" when it may be served.
std::string BuildRequest(RequestHead& head, const std::string& remote, Request& r);

}  // namespace platform::http
