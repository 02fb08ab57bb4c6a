#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "platform/websocket/Handshake.hpp"

using namespace platform::websocket;
using platform::http::Header;
using platform::http::Request;

namespace {

TEST(Handshake, TokenLists) {
  struct {
    std::vector<const char*> lines;
    bool found;
  } cases[] = {
      {{"Upgrade"}, true},
      {{"upgrade"}, true},
      {{"UPGRADE"}, true},
      {{"keep-alive, Upgrade"}, true},
      {{"keep-alive,Upgrade"}, true},
      {{" \tkeep-alive \t, \tupgrade\t "}, true},
      {{"Upgrade, keep-alive"}, true},
      {{"keep-alive", "Upgrade"}, true},        // every line is read
      {{"close x, Upgrade", "Upgrade"}, true},  // a bad line ends only that line
      {{}, false},
      {{""}, false},
      {{"keep-alive"}, false},
      {{"upgrades"}, false},
      {{"up grade"}, false},
      {{"keep-alive x, Upgrade"}, false},  // stops at the element that is not a bare token
      {{", Upgrade"}, false},              // an empty element stops the line
      {{"keep-alive;q=1, Upgrade"}, false},
      {{"\"Upgrade\""}, false},
      {{"Upgrade;"}, false},
  };
  for (const auto& c : cases) {
    Header h;
    std::string joined;
    for (const char* line : c.lines) {
      h.Add("Connection", line);
      joined += std::string("[") + line + "]";
    }
    EXPECT_EQ(TokenListContainsValue(h, "Connection", "upgrade"), c.found) << joined;
  }
  Header h;
  h.Add("sec-websocket-version", "8, 13");
  EXPECT_TRUE(TokenListContainsValue(h, "Sec-WebSocket-Version", "13"));
  EXPECT_FALSE(TokenListContainsValue(h, "Sec-WebSocket-Version", "1"));
}

TEST(Handshake, UrlHost) {
  struct {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"http://localhost:8080", "localhost:8080"},
      {"http://localhost:8080/", "localhost:8080"},
      {"HTTP://Example.COM", "Example.COM"},  // as written
      {"https://user:pw@example.com:443/path?q#f", "example.com:443"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"http://[fe80::1%25eth0]:80", "[fe80::1%eth0]:80"},
      {"http://caf%C3%A9.localhost", "caf\xC3\xA9.localhost"},
      {"http://localhost:", "localhost:"},
      {"http://a?b", "a"},
      {"//example.com/x", "example.com"},
      {"null", ""},
      {"file:///tmp", ""},
      {"mailto:x@y", ""},
      {"", ""},
      {"/relative", ""},
      {"http://a/%zz", std::nullopt},   // bad escape in the path
      {"http://a#%zz", std::nullopt},   // bad escape in the fragment
      {"http://a b", std::nullopt},     // blank in the host
      {"http://a:port", std::nullopt},  // port not numeric
      {"http://[::1", std::nullopt},    // missing ']'
      {"http://[::1]x", std::nullopt},
      {"http://%41", std::nullopt},  // escapes in a host stand for non-ASCII bytes only
      {"http://a{b}", std::nullopt},
      {"http://us er@a", std::nullopt},  // userinfo with a blank
      {"http://u%zz@a", std::nullopt},
      {"http://a\x01", std::nullopt},  // control character
      {"http://a\x7F", std::nullopt},
      {"://x", std::nullopt},   // missing scheme
      {"a:b/c", ""},            // scheme a, opaque
      {"1a:b", std::nullopt},   // first segment with a colon
      {"http://a/b?%zz", "a"},  // the query is not checked
  };
  for (const auto& c : cases) EXPECT_EQ(UrlHost(c.url), c.host) << c.url;
}

TEST(Handshake, SameOrigin) {
  struct {
    std::vector<const char*> origins;
    const char* host;
    bool ok;
  } cases[] = {
      {{}, "localhost:8080", true},
      {{"http://localhost:8080"}, "localhost:8080", true},
      {{"https://localhost:8080"}, "localhost:8080", true},  // the scheme is not compared
      {{"http://localhost:8081"}, "localhost:8080", false},
      {{"http://LOCALHOST:8080"}, "localhost:8080", false},  // byte for byte
      {{"http://localhost"}, "localhost:8080", false},
      {{"http://evil.example"}, "localhost:8080", false},
      {{""}, "localhost:8080", false},                                     // present but empty
      {{"http://a/%zz"}, "a", false},                                      // does not parse
      {{"http://localhost:8080", "http://evil"}, "localhost:8080", true},  // the first value decides
      {{"http://evil", "http://localhost:8080"}, "localhost:8080", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.host = c.host;
    for (const char* o : c.origins) r.header.Add("Origin", o);
    EXPECT_EQ(CheckSameOrigin(r), c.ok) << (c.origins.empty() ? "(none)" : c.origins[0]) << " vs " << c.host;
  }
}

TEST(Handshake, LocalHostNames) {
  struct {
    std::string host;
    bool ok;
  } cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"app.localhost:8080", true},
      {"127.0.0.1:8080", true},
      {"192.168.1.20", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"::1", true},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"notlocalhost", false},
      {"", false},
      {":8080", false},
      {"[evil]:80", false},
      {"localhost:80x", false},
      {"127.0.0.1.evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalHost(c.host), c.ok) << c.host;

  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(IsLocalHost(std::string(name) + ":8080"));
  EXPECT_TRUE(IsLocalHost(upper));
}

TEST(Handshake, AcceptValueAndResponse) {
  // RFC 6455 1.3's example, and a key taken as it is, whatever its form.
  EXPECT_EQ(ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(ComputeAcceptKey("x").size(), 28u);
  EXPECT_EQ(SwitchingProtocolsResponse("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
