/*
 * Checks how proxy settings are read from the environment and which proxy a request then gets.
 * Config turns a map into a ProxyConfig through the same lookup callback a real environment would
 * use, so the process's own variables play no part. ProxyFor is then asked with scheme, host and
 * port, and an empty answer means no proxy.
 */
#include "platform/httpclient/Proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace platform::httpclient {
namespace {

ProxyConfig Config(std::map<std::string, std::string> env) {
  return ProxyConfig::FromEnvironment([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // nullopt stands for an unset variable, as distinct from one set to an empty value.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ProxyConfig, ReadsUpperCaseFirstThenLowerCase) {
  auto c = Config({{"HTTP_PROXY", "http://up:1"},
                   {"http_proxy", "http://low:1"},
                   {"https_proxy", "sec:3128"},
                   {"NO_PROXY", ""},
                   {"no_proxy", "a.example"}});
  EXPECT_EQ(c.httpProxy, "http://up:1");
  EXPECT_EQ(c.httpsProxy, "http://sec:3128");  // a proxy without scheme is an http one
  EXPECT_EQ(c.noProxy, "a.example");           // an empty upper-case value falls through
  EXPECT_FALSE(c.cgi);
  // The mere presence of REQUEST_METHOD marks the process as a CGI program.
  EXPECT_TRUE(Config({{"REQUEST_METHOD", "GET"}}).cgi);
}

TEST(ProxyFor, ChoosesByScheme_NeverForLoopback_HonoursNoProxy) {
  struct Case {
    std::string noProxy, scheme, host, port, want;
  };
  // Two different addresses, so a proxy chosen for the wrong scheme shows up.
  const std::string hp = "http://hp:8080", sp = "http://sp:8080";
  const Case cases[] = {
      {"", "http", "backend.example", "80", hp},
      {"", "https", "backend.example", "443", sp},
      {"", "ftp", "backend.example", "21", ""},
      {"", "http", "localhost", "80", ""},
      {"", "http", "LOCALHOST", "80", ""},
      {"", "http", "127.0.0.1", "8443", ""},
      {"", "http", "127.1.2.3", "8443", ""},
      {"", "http", "::1", "8443", ""},
      {"", "http", "localhost.example", "80", hp},
      {"*", "http", "backend.example", "80", ""},
      {"backend.example", "http", "backend.example", "80", ""},
      {"backend.example", "http", "api.backend.example", "80", ""},
      {".backend.example", "http", "backend.example", "80", hp},
      {".backend.example", "http", "api.backend.example", "80", ""},
      {"*.backend.example", "http", "api.backend.example", "80", ""},
      {"other.example, backend.example:8443", "http", "backend.example", "8443", ""},
      {"backend.example:8443", "http", "backend.example", "80", hp},
      {"10.0.0.0/8", "http", "10.1.2.3", "80", ""},
      {"10.0.0.0/8", "http", "11.1.2.3", "80", hp},
      {"10.1.2.3", "http", "10.1.2.3", "80", ""},
      {"[2001:db8::1]:80", "http", "2001:db8::1", "80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " " + c.scheme + "://" + c.host + ":" + c.port);
    auto cfg = Config({{"HTTP_PROXY", hp}, {"HTTPS_PROXY", sp}, {"NO_PROXY", c.noProxy}});
    EXPECT_EQ(ProxyFor(cfg, c.scheme, c.host, c.port), c.want);
  }
  // Under CGI a request's Proxy header also arrives as HTTP_PROXY, so the variable is not used
  // there.
  auto cgi = Config({{"HTTP_PROXY", hp}, {"REQUEST_METHOD", "POST"}});
  EXPECT_EQ(ProxyFor(cgi, "http", "backend.example", "80"), "");
}

}  // namespace
}  // namespace platform::httpclient
