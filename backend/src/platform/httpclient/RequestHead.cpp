/*
 * Builds one HTTP/1.1 request head in the caller's string, from the request line to the closing
 * empty line. It first decides which optional parts apply, then sums the exact length, then copies
 * the pieces in order. Of the body, only the length is written.
 */
#include "platform/httpclient/RequestHead.hpp"

#include <charconv>
#include <cstring>

namespace platform::httpclient {

void WriteRequestHead(std::string& h, const Transfer& t, std::string_view userAgent) {
  const url::Url& u = *t.url;
  const std::string_view path = u.path.empty() ? std::string_view("/") : std::string_view(u.path);
  // The port is left out when it is the scheme's default.
  const bool port = !u.port.empty() && u.port != "80";
  const bool referer = !t.referer.empty();
  const bool contentType = t.sendBody && !t.request.contentType.empty();
  char length[24];
  // 24 characters hold any 64-bit count (at most 20 digits). An empty body that is sent still
  // gives "Content-Length: 0".
  const std::size_t lengthSize =
      t.sendBody ? static_cast<std::size_t>(std::to_chars(length, length + sizeof length, t.request.body.size()).ptr - length)
                 : 0;
  using namespace std::string_view_literals;
  // Measured first and written in one pass.
  const std::size_t size =
      t.method.size() + 1 + path.size() + (u.query ? 1 + u.query->size() : 0) + " HTTP/1.1\r\nHost: "sv.size() +
      u.host.size() + (port ? 1 + u.port.size() : 0) + "\r\nUser-Agent: "sv.size() + userAgent.size() +
      "\r\nAccept-Encoding: gzip\r\n"sv.size() + (referer ? "Referer: \r\n"sv.size() + t.referer.size() : 0) +
      (contentType ? "Content-Type: \r\n"sv.size() + t.request.contentType.size() : 0) +
      (t.sendBody ? "Content-Length: \r\n"sv.size() + lengthSize : 0) + 2;
  h.resize(size);
  char* p = h.data();
  // Copies without a bounds check: each piece put below must be counted in size under the same
  // condition, or the writes overrun h or leave stray bytes at its end.
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(t.method);
  put(" ");
  put(path);
  // A query that is present but empty still writes its "?".
  if (u.query) {
    put("?");
    put(*u.query);
  }
  put(" HTTP/1.1\r\nHost: ");
  put(u.host);
  if (port) {
    put(":");
    put(u.port);
  }
  put("\r\nUser-Agent: ");
  put(userAgent);
  put("\r\nAccept-Encoding: gzip\r\n");
  if (referer) {
    put("Referer: ");
    put(t.referer);
    put("\r\n");
  }
  if (contentType) {
    put("Content-Type: ");
    put(t.request.contentType);
    put("\r\n");
  }
  if (t.sendBody) {
    put("Content-Length: ");
    put(std::string_view(length, lengthSize));
    put("\r\n");
  }
  put("\r\n");
}

}  // namespace platform::httpclient
