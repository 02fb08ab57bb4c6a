#include "platform/url/Url.hpp"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

// Where the two rule sets part: the same text read as a request URL and as an Origin value.
TEST(UrlRules, RequestAndOriginReadTheSameTextApart) {
  struct {
    const char* in;
    bool requestOk;
    std::optional<std::string> originHost;
  } cases[] = {
      {"http://a:80/p?q#f", true, "a:80"},
      {"http://a#\x01", false, "a"},         // controls after "#" are not read
      {"http://a#%zz", true, std::nullopt},  // the fragment's escapes are checked
      {"mailto:%zz", false, ""},             // an opaque path is not read
      {"http://%41", true, std::nullopt},    // host escapes stand for non-ASCII only
      {"http://caf%C3%A9", true, "caf\xC3\xA9"},
      {"http://a%25b", true, "a%b"},
      {"http://\xC3\xA9@a", true, std::nullopt},  // userinfo in ASCII
      {"http://[::1]]", false, "[::1]]"},         // the literal runs to the last "]"
      {"http://[fe80::1%25eth0]:80", true, "[fe80::1%eth0]:80"},
      {"http://[fe80::1%25%41]", true, "[fe80::1%A]"},  // a zone may escape ASCII a host holds
      {"http://[fe80::1%25%20]", true, "[fe80::1% ]"},
      {"http://[fe80::1%25%2F]", true, std::nullopt},
      {"http://[fe80::1%25%C3]", true, std::nullopt},
      {"http://a:", true, "a:"},  // the colon of an empty port is kept
      {"http://a b", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!ParseUrl(c.in).error, c.requestOk) << c.in;
    EXPECT_EQ(OriginHost(c.in), c.originHost) << c.in;
  }
}

}  // namespace
}  // namespace platform::url
