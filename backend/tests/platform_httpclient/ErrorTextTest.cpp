/*
 * Checks the wording of request failures and the facts it is built from. The first test fills
 * FailureFacts by hand and compares FailureCause's text for chosen libcurl result codes. The last
 * one runs real libcurl transfers against a port that refuses connections, collects the facts with
 * FactsOf and passes them to the same FailureCause. Between them are small checks of the text
 * helpers.
 */
#include "platform/httpclient/ErrorText.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::httpclient {
namespace {
using url::ParseUrl;

TEST(ErrorText, CauseByResultCode) {
  // Baseline facts with host and remote set and the rest left at their defaults, so a row shows
  // which extra fact changes its text.
  auto facts = [](CURLcode rc) {
    FailureFacts f;
    f.rc = rc;
    f.host = "backend.example";
    f.remote = "127.0.0.1:8443";
    return f;
  };
  struct Case {
    const char* name;
    FailureFacts facts;
    std::string cause;
  };
  std::vector<Case> cases;
  // The lookup text names the host even though remote is set too, because a name that did not
  // resolve has no peer address.
  cases.push_back({"lookup", facts(CURLE_COULDNT_RESOLVE_HOST), "dial tcp: lookup backend.example: no such host"});
  {
    FailureFacts f = facts(CURLE_COULDNT_RESOLVE_PROXY);
    f.proxyHost = "proxy.example";
    cases.push_back({"proxy lookup", f, "proxyconnect tcp: dial tcp: lookup proxy.example: no such host"});
  }
  {
    FailureFacts f = facts(CURLE_COULDNT_CONNECT);
    f.osErrno = ECONNREFUSED;
    cases.push_back({"refused", f, "dial tcp 127.0.0.1:8443: connect: connection refused"});
    // The row above holds its own copy of f, so changing f here affects only the next row. The
    // proxy flag alone adds the "proxyconnect tcp: " prefix.
    f.viaProxy = true;
    cases.push_back({"proxy refused", f, "proxyconnect tcp: dial tcp 127.0.0.1:8443: connect: connection refused"});
  }
  cases.push_back({"connect time-out", facts(CURLE_OPERATION_TIMEDOUT), "dial tcp 127.0.0.1:8443: i/o timeout"});
  {
    FailureFacts f = facts(CURLE_OPERATION_TIMEDOUT);
    // The same time-out code reads as a dial time-out until the connection is up; with connected
    // and https set it becomes a TLS handshake time-out.
    f.connected = f.https = true;
    cases.push_back({"tls time-out", f, "net/http: TLS handshake timeout"});
  }
  cases.push_back({"nothing", facts(CURLE_GOT_NOTHING), "EOF"});
  {
    FailureFacts f = facts(CURLE_PEER_FAILED_VERIFICATION);
    f.errbuf = "SSL certificate problem: self-signed certificate";
    cases.push_back({"tls", f, "tls: SSL certificate problem: self-signed certificate"});
  }
  {
    FailureFacts f = facts(CURLE_RECV_ERROR);
    f.osErrno = ECONNRESET;
    f.local = "127.0.0.1:50000";
    cases.push_back({"reset", f, "read tcp 127.0.0.1:50000->127.0.0.1:8443: read: connection reset by peer"});
    f.rc = CURLE_SEND_ERROR;
    f.osErrno = EPIPE;
    // Without a local address the text names just the peer, with no "local->" part.
    f.local.clear();
    cases.push_back({"broken pipe", f, "write tcp 127.0.0.1:8443: write: broken pipe"});
  }
  {
    FailureFacts f = facts(CURLE_RECV_ERROR);  // no errno: libcurl's own words
    f.errbuf = "Failure when receiving data from the peer";
    cases.push_back({"recv without errno", f, "Failure when receiving data from the peer"});
  }
  // The expected text is taken from libcurl at run time, so the row does not depend on the wording
  // of the installed version.
  cases.push_back({"other", facts(CURLE_UNSUPPORTED_PROTOCOL), curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)});
  for (const auto& c : cases) {
    EXPECT_EQ(FailureCause(c.facts), c.cause) << c.name;
  }
}

TEST(ErrorText, BodyBoundInMiBOrBytes) {
  // 256u << 20 is 268435456 bytes, a whole number of MiB, so it prints as 256 MiB; 1000 is below
  // one MiB and prints in bytes.
  EXPECT_EQ(BodyTooLargeCause(256u << 20), "reply body larger than 256 MiB");
  EXPECT_EQ(BodyTooLargeCause(1000), "reply body larger than 1000 bytes");
}

TEST(ErrorText, HostPortBracketsIpv6) {
  // The brackets keep the colons inside the address apart from the one before the port.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

TEST(ErrorText, OperationNamedAfterTheMethod) {
  EXPECT_EQ(OpName("GET"), "Get");
  EXPECT_EQ(OpName("POST"), "Post");
  EXPECT_EQ(OpName(""), "");
}

// A loopback port nothing listens on (bound, never listened to, then closed).
int RefusingPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still zero, so the kernel picks a free one, and getsockname then reads back
  // which.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(ErrorText, FactsOfARefusedRequestNameThePeerItWentTo) {
  const std::string port = std::to_string(RefusingPort());
  struct Case {
    std::string url, proxy, remote, cause;
  };
  // The second URL's host is under .invalid, which is reserved never to resolve. The refusal still
  // comes from the proxy's port, since libcurl leaves the target's name to an HTTP proxy.
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/x", "", "127.0.0.1:" + port,
       "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"http://backend.invalid/x", "http://127.0.0.1:" + port, "127.0.0.1:" + port,
       "proxyconnect tcp: dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " via " + c.proxy);
    CURL* e = curl_easy_init();
    ASSERT_NE(e, nullptr);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_URL, c.url.c_str());
    // Setting both proxy options explicitly keeps the proxy variables of the machine's environment
    // from choosing the route.
    curl_easy_setopt(e, CURLOPT_PROXY, c.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(e);
    // The facts are gathered while the handle is still alive; after the cleanup below it must not
    // be used.
    FailureFacts f = FactsOf(e, rc, errbuf, ParseUrl(c.url).url, c.proxy);
    curl_easy_cleanup(e);
    EXPECT_EQ(f.rc, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(f.remote, c.remote);
    EXPECT_EQ(f.viaProxy, !c.proxy.empty());
    EXPECT_FALSE(f.connected);
    EXPECT_EQ(f.osErrno, ECONNREFUSED);
    EXPECT_EQ(FailureCause(f), c.cause);
  }
}

}  // namespace
}  // namespace platform::httpclient
