/*
 * Checks the header container in both ways it can be filled: by Add, Set and Del calls, and from
 * the bytes of a parsed head. The first tests build headers by hand and compare lookups and the
 * sorted map form. The later ones send field lines through HeadParser and BuildRequest, in that
 * order since a request needs a finished head, and then read, change and copy the header that
 * results. The last one measures the memory a parsed head holds.
 */
#include "platform/http/Header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/HeadParser.hpp"
#include "platform/http/Request.hpp"

namespace http = platform::http;

TEST(CanonicalKey, Table) {
  // Upper case goes to the first letter and to each letter after a hyphen, lower case to the
  // others. An underscore starts no new word, so x_y gives X_y. A name with a blank is no valid
  // field name and comes back unchanged, not as "Bad name".
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"ACCEPT-LANGUAGE", "Accept-Language"},
      {"x-b-c", "X-B-C"},
      {"sec-websocket-key", "Sec-Websocket-Key"},
      {"dnt", "Dnt"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y", "X_y"},
      {"1abc", "1abc"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(http::CanonicalKey(in), want) << in;
}

TEST(DefaultMapForm, SortedByNameValuesInReceivedOrder) {
  http::Header h;
  h.Add("user-agent", "curl/8.5.0");
  h.Add("Accept-Language", "de");
  h.Add("accept", "*/*");
  h.Add("ACCEPT-LANGUAGE", "en");
  // Both spellings of Accept-Language fall under one name, with de before en as they were added.
  EXPECT_EQ(http::DefaultMapForm(h), "map[Accept:[*/*] Accept-Language:[de en] User-Agent:[curl/8.5.0]]");
}

TEST(DefaultMapForm, EmptyAndMasked) {
  http::Header h;
  EXPECT_EQ(http::DefaultMapForm(h), "map[]");
  h.Add("Cookie", "_a=secret");
  h.Add("Cookie", "b=2");
  h.Add("Authorization", "Bearer x");
  h.Add("Accept", "*/*");
  // Masking replaces each value and keeps their number, so two cookies give two masks. A masked
  // name that the header lacks adds nothing.
  EXPECT_EQ(http::DefaultMapForm(h, {"Authorization", "Proxy-Authorization", "Cookie"}),
            "map[Accept:[*/*] Authorization:[***] Cookie:[*** ***]]");
}

TEST(DefaultMapForm, ByteOrderPutsUpperCaseFirstAndPrefixesFirst) {
  http::Header h;
  h.Add("X-Ab", "1");
  h.Add("X-A", "2");
  h.Add("X-a-b", "3");
  // Names are compared in canonical form, so X-a-b sorts as X-A-B. Its second hyphen (byte 45)
  // comes before the b (byte 98) of X-Ab, and X-A comes first as a prefix of X-A-B.
  EXPECT_EQ(http::DefaultMapForm(h), "map[X-A:[2] X-A-B:[3] X-Ab:[1]]");
}

TEST(Header, SetGetDel) {
  http::Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  // With several values Get returns the first one added.
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  // Set drops every earlier value of the name, whatever its spelling, and leaves one.
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie").size(), 1u);
  h.Del("set-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  // A missing name reads as an empty value, so only Has can tell it from a field that is present
  // and empty.
  EXPECT_EQ(h.Get("Set-Cookie"), "");
}

namespace {

// The request a head's field lines make, as a handler sees it.
http::Request Received(const std::string& fields) {
  http::HeadParser parser((1u << 20) + 4096);
  std::string head = "GET / HTTP/1.1\r\n" + fields + "\r\n";
  std::size_t used = 0;
  EXPECT_EQ(parser.Feed(head, used), http::HeadParser::Status::Done) << parser.error();
  http::Request r;
  EXPECT_EQ(http::BuildRequest(parser.head(), "127.0.0.1:1", r), "");
  return r;
}

// Every field the header shows, in order: "Name=value;".
std::string Shown(const http::Header& h) {
  std::string out;
  h.ForEach([&](std::string_view n, std::string_view v) { out.append(n).append("=").append(v).append(";"); });
  return out;
}

}  // namespace

// The received fields are read from the head's bytes through one index entry per line: lines of
// every length (the index holds lengths below 256 in one byte), names made canonical where they
// are held, Host kept out.
TEST(ReceivedHeader, IndexTable) {
  const std::string v254(254 - 5, 'v');  // "X-L: " + value + CRLF: a 255-byte line
  const std::string v255(255 - 5, 'w');  // the same at 256 bytes
  // Longer than 65535 bytes, so its length does not fit 16 bits either.
  const std::string big(70000, 'b');
  struct Case {
    const char* name;
    std::string fields;
    std::string shown;
    std::string map;
  };
  // The shown form keeps received order, the map form groups and sorts. Values are joined by one
  // blank, so an empty value is visible only through its blank: 1, 3 and an empty one give "[1 3
  // ]", and three empty ones give "[  ]".
  const Case cases[] = {
      {"names canonical, values without their blanks", "host: x\r\nuser-AGENT: \t curl \t\r\naccept:*/*\r\n",
       "User-Agent=curl;Accept=*/*;", "map[Accept:[*/*] User-Agent:[curl]]"},
      {"repeated fields keep received order", "Host: x\r\nX-A: 1\r\nx-b: 2\r\nx-a: 3\r\nX-A:\r\n",
       "X-A=1;X-B=2;X-A=3;X-A=;", "map[X-A:[1 3 ] X-B:[2]]"},
      {"tiny fields", "Host: x\r\na:\r\na:\r\nb:1\r\na:\r\n", "A=;A=;B=1;A=;", "map[A:[  ] B:[1]]"},
      {"lines around the one-byte index limit",
       "Host: x\r\nX-L: " + v254 + "\r\nX-M: 1\r\nX-L: " + v255 + "\r\nX-M: 2\r\n",
       "X-L=" + v254 + ";X-M=1;X-L=" + v255 + ";X-M=2;", "map[X-L:[" + v254 + " " + v255 + "] X-M:[1 2]]"},
      {"a long value between short ones", "Host: x\r\nA: 1\r\nX-Big: " + big + "\r\nb: 2\r\n",
       "A=1;X-Big=" + big + ";B=2;", "map[A:[1] B:[2] X-Big:[" + big + "]]"},
      {"byte order puts upper case first and prefixes first", "Host: x\r\nx-ab: 1\r\nX-A: 2\r\nx-a-b: 3\r\n",
       "X-Ab=1;X-A=2;X-A-B=3;", "map[X-A:[2] X-A-B:[3] X-Ab:[1]]"},
      {"Host is not shown, the framing fields are", "Transfer-Encoding: chunked\r\nHOST: x\r\nX: 1\r\n",
       "Transfer-Encoding=chunked;X=1;", "map[Transfer-Encoding:[chunked] X:[1]]"},
      {"a no-cache pragma is shown as received, nothing added",
       "Pragma: no-cache\r\nHost: x\r\nAccept: a\r\n", "Pragma=no-cache;Accept=a;", "map[Accept:[a] Pragma:[no-cache]]"},
      {"credentials masked", "Host: x\r\ncookie: a=1\r\nCookie: b=2\r\nAuthorization: Basic x\r\n",
       "Cookie=a=1;Cookie=b=2;Authorization=Basic x;", "map[Authorization:[***] Cookie:[*** ***]]"},
  };
  const std::vector<std::string_view> masked = {"Authorization", "Proxy-Authorization", "Cookie"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = Received(c.fields);
    EXPECT_EQ(Shown(r.header), c.shown);
    EXPECT_EQ(http::DefaultMapForm(r.header, masked), c.map);
    // A copy reads the same, and appending after a prefix writes the same form.
    http::Header copy = r.header;
    EXPECT_EQ(Shown(copy), c.shown);
    std::string line = "prefix ";
    // AppendMapForm must add to the text already in the line and not replace it.
    http::AppendMapForm(line, copy, masked);
    EXPECT_EQ(line, "prefix " + c.map);
  }
}

TEST(ReceivedHeader, LookupsAddAndDelete) {
  http::Request r = Received("Host: x\r\nx-a: 1\r\nAccept: */*\r\nX-A: 2\r\n");
  http::Header& h = r.header;
  EXPECT_EQ(h.Get("X-A"), "1");
  EXPECT_EQ(h.Get("x-a"), "1");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.Has("accept"));
  EXPECT_FALSE(h.Has("Host"));
  EXPECT_FALSE(h.Has("X"));  // a prefix of a name is not the name
  EXPECT_EQ(r.host, "x");
  // A field added by a handler comes after the received ones of the same name.
  h.Add("x-a", "3");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string_view>{"1", "2", "3"}));
  h.Set("X-A", "4");
  // X-A was received first, yet after Set it stands behind Accept: the old fields are removed and
  // the new one goes to the end.
  EXPECT_EQ(Shown(h), "Accept=*/*;X-A=4;");
  h.Del("accept");
  h.Del("x-a");
  EXPECT_EQ(Shown(h), "");
  EXPECT_EQ(http::DefaultMapForm(h), "map[]");
}

// What a head holds: its field bytes plus about one byte per field, whatever its shape.
TEST(ReceivedHeader, MemoryFollowsTheBytes) {
  std::string tiny, names, longValue = "X: " + std::string(1000000, 'v') + "\r\n";
  while (tiny.size() < 1000000) tiny += "a:\r\n";
  // The counter makes every name different, so the bound cannot depend on names repeating.
  for (int i = 0; names.size() < 1000000; ++i) names += "x" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  for (const std::string* fields : {&tiny, &names, &longValue}) {
    http::HeadParser parser((1u << 20) + 4096);
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n" + *fields + "\r\n";
    // Fed as it would be read, in pieces of 16 KiB.
    http::HeadParser::Status s = http::HeadParser::Status::NeedMore;
    // Advances by the bytes taken and stops at the first outcome other than NeedMore, so a refusal
    // ends the loop too.
    for (std::size_t at = 0; at < head.size() && s == http::HeadParser::Status::NeedMore;) {
      std::size_t used = 0;
      s = parser.Feed(std::string_view(head).substr(at, 16384), used);
      at += used;
    }
    ASSERT_EQ(s, http::HeadParser::Status::Done);
    const http::HeadBytes& held = parser.head().fields;
    EXPECT_EQ(held.size(), fields->size() + 9);  // "Host: x\r\n" and the field lines
    // The tiny fields are the tightest case: each line has 4 bytes, so 1000009 bytes hold 250001
    // lines. At one index byte per line that makes 1250010, just under the bound of 1250075, which
    // leaves hardly any room for spare capacity.
    EXPECT_LE(held.footprint(), held.size() + held.size() / 4 + 64) << fields->size();
  }
}
