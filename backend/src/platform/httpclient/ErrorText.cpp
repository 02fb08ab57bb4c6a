/*
 * Turns a failed libcurl request into the cause text of an error. FactsOf first copies what the
 * easy handle knows into a FailureFacts, and FailureCause then picks the wording from those facts
 * alone, without the handle. Cases whose facts are too thin for a specific wording drop to
 * libcurl's own message.
 */
#include "platform/httpclient/ErrorText.hpp"

#include "platform/text/Ascii.hpp"
#include "platform/text/Errno.hpp"

namespace platform::httpclient {

std::string BodyTooLargeCause(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // 268435456 gives "256 MiB", while 1572864 is no whole number of MiB and is given in bytes.
  if (limit % kMiB == 0) return "reply body larger than " + std::to_string(limit / kMiB) + " MiB";
  return "reply body larger than " + std::to_string(limit) + " bytes";
}

std::string OpName(std::string_view method) {
  std::string op = text::ToLower(method);
  if (!op.empty()) op[0] = text::Upper(op[0]);
  return op;
}

FailureFacts FactsOf(CURL* easy, CURLcode rc, const char* errbuf, const url::Url& u, const std::string& proxy) {
  FailureFacts f;
  f.rc = rc;
  if (errbuf) f.errbuf = errbuf;
  f.host = url::HostName(u);
  f.https = u.scheme == "https";
  f.viaProxy = !proxy.empty();
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  url::ParsedUrl p = url::ParseUrl(proxy);
  // The strings belong to the easy handle, so they are copied into the facts here, while it still
  // holds this request's results.
  if (ip && *ip) {
    f.remote = JoinHostPort(ip, std::to_string(port));
  } else if (!proxy.empty() && !p.error) {
    // A proxy URL without a port gets 443 for https and 1080 for any other scheme, libcurl's own
    // proxy defaults.
    f.remote =
        JoinHostPort(url::HostName(p.url), p.url.port.empty() ? (p.url.scheme == "https" ? "443" : "1080") : p.url.port);
  } else {
    f.remote = JoinHostPort(url::HostName(u), url::PortOrDefault(u));
  }
  f.proxyHost = p.error ? proxy : url::HostName(p.url);
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &f.osErrno);
  curl_off_t connected = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
  // The connect time stays 0 until TCP is connected, which lets FailureCause tell a dial time-out
  // from a later one.
  f.connected = connected != 0;
  char* lip = nullptr;
  long lport = 0;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &lip);
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &lport);
  if (lip && *lip) f.local = JoinHostPort(lip, std::to_string(lport));
  return f;
}

std::string FailureCause(const FailureFacts& f) {
  const std::string viaProxy = f.viaProxy ? "proxyconnect tcp: " : "";
  switch (f.rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "dial tcp: lookup " + f.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxyconnect tcp: dial tcp: lookup " + f.proxyHost + ": no such host";
    case CURLE_COULDNT_CONNECT:
      if (f.osErrno != 0)
        return viaProxy + "dial tcp " + f.remote + ": connect: " + text::ErrnoText(static_cast<int>(f.osErrno));
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // The order matters: without a TCP connection it is a dial time-out even for https. Once
      // connected, an https request is taken to have run out of time in the TLS handshake.
      if (!f.connected) return viaProxy + "dial tcp " + f.remote + ": i/o timeout";
      if (f.https) return "net/http: TLS handshake timeout";
      break;
    case CURLE_GOT_NOTHING: return "EOF";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "tls: " + (f.errbuf.empty() ? std::string(curl_easy_strerror(f.rc)) : f.errbuf);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (f.osErrno != 0) {
        const char* dir = f.rc == CURLE_RECV_ERROR ? "read" : "write";
        // With a known local end the text reads "read tcp LOCAL->REMOTE: read: TEXT", otherwise
        // the part up to the arrow is left out.
        std::string local = f.local.empty() ? "" : f.local + "->";
        return std::string(dir) + " tcp " + local + f.remote + ": " + dir + ": " +
               text::ErrnoText(static_cast<int>(f.osErrno));
      }
      break;
    default: break;
  }
  // Reached by unlisted codes and by the cases above that broke out, such as a failed connect with
  // no system error number. The error buffer is preferred as it is more specific than the code's
  // fixed text.
  return f.errbuf.empty() ? std::string(curl_easy_strerror(f.rc)) : f.errbuf;
}

}  // namespace platform::httpclient
