#include "platform/httpclient/ErrorText.hpp"

#include <gtest/gtest.h>

namespace platform::httpclient {
namespace {

TEST(ErrorText, CauseByResultCode) {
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
    f.viaProxy = true;
    cases.push_back({"proxy refused", f, "proxyconnect tcp: dial tcp 127.0.0.1:8443: connect: connection refused"});
  }
  cases.push_back({"connect time-out", facts(CURLE_OPERATION_TIMEDOUT), "dial tcp 127.0.0.1:8443: i/o timeout"});
  {
    FailureFacts f = facts(CURLE_OPERATION_TIMEDOUT);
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
    f.local.clear();
    cases.push_back({"broken pipe", f, "write tcp 127.0.0.1:8443: write: broken pipe"});
  }
  {
    FailureFacts f = facts(CURLE_RECV_ERROR);  // no errno: libcurl's own words
    f.errbuf = "Failure when receiving data from the peer";
    cases.push_back({"recv without errno", f, "Failure when receiving data from the peer"});
  }
  cases.push_back({"other", facts(CURLE_UNSUPPORTED_PROTOCOL), curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)});
  for (const auto& c : cases) {
    EXPECT_EQ(FailureCause(c.facts), c.cause) << c.name;
  }
}

TEST(ErrorText, BodyBoundInMiBOrBytes) {
  EXPECT_EQ(BodyTooLargeCause(256u << 20), "reply body larger than 256 MiB");
  EXPECT_EQ(BodyTooLargeCause(1000), "reply body larger than 1000 bytes");
}

TEST(ErrorText, HostPortBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

}  // namespace
}  // namespace platform::httpclient
