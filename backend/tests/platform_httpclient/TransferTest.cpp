/*
 * Checks how a redirect is decided and how an answer is gathered, without any connection. NextHop
 * is called with table rows, each giving a request, a status and a Location. OnBody and OnHeader
 * are called by hand in the form libcurl uses, with the Transfer as the last argument, and what
 * they gather is read from its answer.
 */
#include "platform/httpclient/Transfer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::httpclient {
namespace {
using url::ParseUrl;
using url::Url;

// Keeps only the url of the parse result, so it suits literals known to parse.
Url U(std::string_view text) { return ParseUrl(text).url; }

TEST(Redirects, NextHopByStatusMethodAndScheme) {
  struct Case {
    std::string from, method;
    int status;
    // No Location and an empty one are separate rows; with status 302 both end in Done.
    std::optional<std::string> location;
    // Compared with the limit of 10 passed below: 9 still follows, 10 fails.
    int sent;
    Hop::Kind kind;
    std::string next, nextMethod;
    bool body;
    // An empty failCause in a Fail row means that only the start of the message is checked.
    std::string referer, failUrl, failCause;
  };
  // 301 and 303 turn a POST into a GET without body, while 307 and 308 keep both. Going from https
  // to http leaves the referer empty. At the limit the failure names the Location as it was
  // received, "/y"; for a Location that does not parse it names the URL that was requested.
  const Case cases[] = {
      {"http://a/x", "POST", 200, std::nullopt, 1, Hop::Done, "", "", false, "", "", ""},
      {"http://a/x", "POST", 302, std::nullopt, 1, Hop::Done, "", "", false, "", "", ""},
      {"http://a/x", "POST", 302, "", 1, Hop::Done, "", "", false, "", "", ""},
      {"http://a/x", "POST", 301, "/y", 1, Hop::Follow, "http://a/y", "GET", false, "http://a/x", "", ""},
      {"http://a/x", "POST", 303, "/y", 1, Hop::Follow, "http://a/y", "GET", false, "http://a/x", "", ""},
      {"http://a/x", "POST", 307, "/y", 1, Hop::Follow, "http://a/y", "POST", true, "http://a/x", "", ""},
      {"http://a/x", "POST", 308, "/y", 1, Hop::Follow, "http://a/y", "POST", true, "http://a/x", "", ""},
      {"http://a/x", "GET", 302, "y?q", 9, Hop::Follow, "http://a/y?q", "GET", false, "http://a/x", "", ""},
      {"https://a/x", "GET", 302, "http://b/", 1, Hop::Follow, "http://b/", "GET", false, "", "", ""},
      {"http://a/x", "GET", 302, "/y", 10, Hop::Fail, "", "", false, "", "/y", "stopped after 10 redirects"},
      {"http://a/x", "GET", 302, "http://a:bad/", 1, Hop::Fail, "", "", false, "", "http://a/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + std::to_string(c.status) + " " + c.location.value_or("(none)"));
    Hop hop = NextHop(U(c.from), c.method, c.method == "POST", c.status, c.location, c.sent, 10);
    EXPECT_EQ(hop.kind, c.kind);
    if (c.kind == Hop::Follow) {
      EXPECT_EQ(hop.next.text, c.next);
      EXPECT_EQ(hop.method, c.nextMethod);
      EXPECT_EQ(hop.sendBody, c.body);
      EXPECT_EQ(hop.referer, c.referer);
    }
    if (c.kind == Hop::Fail) {
      EXPECT_EQ(hop.failUrl, c.failUrl);
      if (!c.failCause.empty()) {
        EXPECT_EQ(hop.failCause, c.failCause);
      } else {
        EXPECT_EQ(hop.failCause.rfind("failed to parse Location header ", 0), 0u) << hop.failCause;
      }
    }
  }
}

// With a bound of 10, 6 and then 4 bytes fit and the next byte does not. The callback returns the
// bytes it took, and libcurl aborts a transfer when that differs from the number offered.
TEST(TransferCallbacks, BodyRefusedPastItsBoundAndFreed) {
  Transfer t(Request{}, Completion{}, {});
  t.maxBody = 10;
  std::string six(6, 'x');
  EXPECT_EQ(Transfer::OnBody(six.data(), 1, 6, &t), 6u);
  EXPECT_EQ(Transfer::OnBody(six.data(), 1, 4, &t), 4u);  // exactly the bound
  EXPECT_EQ(t.answer.body.size(), 10u);
  EXPECT_EQ(Transfer::OnBody(six.data(), 1, 1, &t), 0u);  // one byte more: refused
  EXPECT_TRUE(t.answer.bodyTooLarge);
  // Capacity is compared because an emptied string may still hold its old buffer.
  EXPECT_EQ(t.answer.body.capacity(), std::string().capacity());
}

TEST(TransferCallbacks, HeadLinesGiveStatusAndFirstLocation) {
  Transfer t(Request{}, Completion{}, {});
  auto line = [&](std::string s) { return Transfer::OnHeader(s.data(), 1, s.size(), &t); };
  line("HTTP/1.1 100 Continue\r\n");
  line("\r\n");
  EXPECT_FALSE(t.answer.headDone);  // an interim answer is not the head
  line("HTTP/1.1 302 Found\r\n");
  // The name matches in any case, the blanks around the value go, and the second Location does not
  // replace this one.
  line("LOCATION:  /a \r\n");
  line("Location: /b\r\n");
  line("\r\n");
  EXPECT_TRUE(t.answer.headDone);
  EXPECT_EQ(t.answer.status, 302);
  EXPECT_EQ(t.answer.location, "/a");
  line("HTTP/1.1 99999999999999 x\r\n");  // digits past a status code do not overflow
  EXPECT_EQ(t.answer.status, 999);
}

TEST(TransferCallbacks, LocationValueTrimming) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Location: \t/x\t \r\n", "/x"}, {"Location:/x\n", "/x"},        {"Location: \r\n", ""},
      {"Location: a b\r\n", "a b"},    {"Location: \r/x\r\n", "\r/x"},  // a bare CR is no leading blank: the redirect
                                                                        // fails on it
  };
  for (const Case& c : cases) {
    // A new Transfer for each row, since the first Location seen is the one kept.
    Transfer t(Request{}, Completion{}, {});
    auto line = [&](std::string s) { return Transfer::OnHeader(s.data(), 1, s.size(), &t); };
    line("HTTP/1.1 302 Found\r\n");
    line(c.line);
    EXPECT_EQ(t.answer.location, c.want) << c.line;
  }
}

}  // namespace
}  // namespace platform::httpclient
