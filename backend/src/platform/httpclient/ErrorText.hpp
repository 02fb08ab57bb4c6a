#pragma once
// One table from libcurl's result codes to the causes in this client's error texts
// (`Op "URL": cause`). Pure: the facts of a failed request go in, the cause comes out.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "platform/text/Address.hpp"
#include "platform/url/Url.hpp"

namespace platform::httpclient {

struct FailureFacts {
  CURLcode rc = CURLE_OK;
  std::string errbuf;     // libcurl's error buffer, possibly empty
  long osErrno = 0;       // CURLINFO_OS_ERRNO
  std::string host;       // the request's host name, without IPv6 brackets
  std::string remote;     // host:port the request went to (or its proxy)
  std::string local;      // local host:port of the connection, empty when unknown
  std::string proxyHost;  // host of the proxy in use, empty when none; the proxy text when unreadable
  bool viaProxy = false;
  bool connected = false;  // TCP was connected
  bool https = false;
};

std::string FailureCause(const FailureFacts& facts);

// The facts of a request that ended with rc on the easy handle: where it went (the peer libcurl
// reached, else the proxy, else the URL's host and port), the connection and the system error.
// proxy is the request's proxy URL, empty when direct.
FailureFacts FactsOf(CURL* easy, CURLcode rc, const char* errbuf, const url::Url& url, const std::string& proxy);

// The operation named in error texts: "GET" is "Get", "POST" is "Post".
std::string OpName(std::string_view method);

using platform::text::JoinHostPort;

// The cause when a reply body passes the client's bound: "reply body larger than 256 MiB".
std::string BodyTooLargeCause(std::size_t limit);

}  // namespace platform::httpclient
