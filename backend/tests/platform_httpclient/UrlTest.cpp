/*
 * Checks how URL text is parsed, resolved against a base and turned into forms for display or for
 * a Referer. Parsing hands back an optional error next to a Url, and the table tests look at the
 * error before they use the Url. An accepted Url carries its split parts and a normalized text,
 * and it is the input for the helpers that resolve references, pick a port or drop credentials.
 * String quoting is checked at the end with its own small table.
 */
#include "platform/url/Url.hpp"
#include "platform/text/Quote.hpp"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

// An empty error marks a case that must be accepted. In refused cases out stays empty and is not
// compared.
struct ParseCase {
  std::string in;
  std::string out;    // normalized text when accepted
  std::string error;  // cause when refused
};

TEST(ParseUrl, NormalizesOrRefusesAsAUrlParserWould) {
  // Parsing does not clean the path: double slashes and dot segments stay. An escape such as %2F
  // survives while the whole path is validly escaped, but one raw space forces re-escaping, and
  // then %2F comes out as a plain slash.
  const ParseCase cases[] = {
      {"http://127.0.0.1:8443/abc", "http://127.0.0.1:8443/abc", ""},
      {"HTTP://127.0.0.1:8443/abc", "http://127.0.0.1:8443/abc", ""},
      {"http://127.0.0.1:8443//abc", "http://127.0.0.1:8443//abc", ""},
      {"http://127.0.0.1:8443/a/../b/./c", "http://127.0.0.1:8443/a/../b/./c", ""},
      {"http://h:1/a b", "http://h:1/a%20b", ""},
      {"http://h:1/\xc3\xa9t\xc3\xa9", "http://h:1/%C3%A9t%C3%A9", ""},
      {"http://h:1/a%2Fb", "http://h:1/a%2Fb", ""},
      {"http://h:1/a%2Fb c", "http://h:1/a/b%20c", ""},  // re-escaped from the decoded path
      {"http://h:1/a!b", "http://h:1/a!b", ""},
      {"http://h:1/a\"b", "http://h:1/a%22b", ""},
      {"http://h:1/x?q=1 2&r=\xc3\xa9", "http://h:1/x?q=1%202&r=%C3%A9", ""},
      {"http://h:1/x?q#frag ment", "http://h:1/x?q#frag%20ment", ""},
      {"http://u:p@h:1/x", "http://u:p@h:1/x", ""},
      {"http://[::1]:8443/x", "http://[::1]:8443/x", ""},
      {"http://h:/x", "http://h/x", ""},
      {"http://127.0.0.1:8443/a\nb", "", "net/url: invalid control character in URL"},
      {"http://127.0.0.1:8443/a\x7f", "", "net/url: invalid control character in URL"},
      {"http://127.0.0.1:8443/a\tb", "", "net/url: invalid control character in URL"},
      {"http://h:abc/x", "", "invalid port \":abc\" after host"},
      {"http://[::1/x", "", "missing ']' in host"},
      {"::8443/x", "", "missing protocol scheme"},
      {"127.0.0.1:8443/x", "", "first path segment in URL cannot contain colon"},
      {"http://h:1/%zz", "", "invalid URL escape \"%zz\""},
      {"http://h:1/a%2", "", "invalid URL escape \"%2\""},
      {"http://h x:1/", "", "invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ParsedUrl p = ParseUrl(c.in);
    if (c.error.empty()) {
      // The streamed message is evaluated only on failure, which is when p.error holds something
      // to dereference.
      ASSERT_FALSE(p.error) << *p.error;
      EXPECT_EQ(p.url.text, c.out);
    } else {
      ASSERT_TRUE(p.error);
      EXPECT_EQ(*p.error, c.error);
    }
  }
}

TEST(ParseUrl, SplitsTheParts) {
  ParsedUrl p = ParseUrl("https://user:pw@Example.com:8443/p?q#f");
  ASSERT_FALSE(p.error);
  EXPECT_EQ(p.url.scheme, "https");
  EXPECT_EQ(p.url.userinfo, "user:pw");
  // The host keeps its letter case, while the table above shows HTTP lowered to http.
  EXPECT_EQ(p.url.host, "Example.com");
  EXPECT_EQ(p.url.port, "8443");
  EXPECT_EQ(p.url.path, "/p");
  EXPECT_EQ(p.url.query, "q");
  EXPECT_EQ(p.url.fragment, "f");
  // HostName drops the brackets of an IPv6 literal, and PortOrDefault falls back on the scheme
  // when no port is given.
  EXPECT_EQ(HostName(ParseUrl("http://[::1]/").url), "::1");
  EXPECT_EQ(PortOrDefault(ParseUrl("http://h/").url), "80");
  EXPECT_EQ(PortOrDefault(ParseUrl("https://h/").url), "443");
}

TEST(ResolveReference, FollowsRfc3986) {
  // The last segment, b, is replaced by a relative path, so c gives /a/c and ../c gives /c. A lone
  // query keeps the path, and a lone fragment keeps the query too.
  const Url base = ParseUrl("http://h:1/a/b?q").url;
  const std::pair<std::string, std::string> cases[] = {
      {"/c", "http://h:1/c"},
      {"c", "http://h:1/a/c"},
      {"../c", "http://h:1/c"},
      {"./c/../d", "http://h:1/a/d"},
      {"?z", "http://h:1/a/b?z"},
      {"#f", "http://h:1/a/b?q#f"},
      {"//o:2/x", "http://o:2/x"},
      {"https://s/x/../y", "https://s/y"},
      {"/with space", "http://h:1/with%20space"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    ParsedUrl r = ResolveReference(base, ref);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.url.text, want);
  }
  // Control characters are refused in a reference as they are in a full URL.
  EXPECT_TRUE(ResolveReference(base, "/a\r\nb").error);
}

TEST(UrlForms, RedactedRefererAndQuote) {
  // Only a password is masked; a user name alone stays readable. The Referer form loses
  // credentials and fragment but keeps the query.
  EXPECT_EQ(Redacted(ParseUrl("http://u:secret@h:1/x").url), "http://u:***@h:1/x");
  EXPECT_EQ(Redacted(ParseUrl("http://u@h:1/x").url), "http://u@h:1/x");
  EXPECT_EQ(Redacted(ParseUrl("http://h:1/x").url), "http://h:1/x");
  EXPECT_EQ(RefererForm(ParseUrl("http://u:pw@h:1/x?q#f").url), "http://h:1/x?q");

  // Valid UTF-8 stays as it is, except the line separator U+2028, while a stray byte such as 0xFF
  // is shown as a hex escape.
  const std::pair<std::string, std::string> quotes[] = {
      {"plain", "\"plain\""},       {"a\"b\\c", "\"a\\\"b\\\\c\""}, {"\x01\n\t\x7f", "\"\\x01\\n\\t\\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""}, {"\xff", "\"\\xff\""},          {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& [in, want] : quotes) EXPECT_EQ(text::Quote(in), want) << in;
}

}  // namespace
}  // namespace platform::url
