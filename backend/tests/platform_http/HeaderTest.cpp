#include "platform/http/Header.hpp"

#include <gtest/gtest.h>

namespace http = platform::http;

TEST(CanonicalKey, Table) {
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
  EXPECT_EQ(http::DefaultMapForm(h), "map[Accept:[*/*] Accept-Language:[de en] User-Agent:[curl/8.5.0]]");
}

TEST(DefaultMapForm, EmptyAndMasked) {
  http::Header h;
  EXPECT_EQ(http::DefaultMapForm(h), "map[]");
  h.Add("Cookie", "_a=secret");
  h.Add("Cookie", "b=2");
  h.Add("Authorization", "Bearer x");
  h.Add("Accept", "*/*");
  EXPECT_EQ(http::DefaultMapForm(h, {"Authorization", "Proxy-Authorization", "Cookie"}),
            "map[Accept:[*/*] Authorization:[***] Cookie:[*** ***]]");
}

TEST(DefaultMapForm, ByteOrderPutsUpperCaseFirstAndPrefixesFirst) {
  http::Header h;
  h.Add("X-Ab", "1");
  h.Add("X-A", "2");
  h.Add("X-a-b", "3");
  EXPECT_EQ(http::DefaultMapForm(h), "map[X-A:[2] X-A-B:[3] X-Ab:[1]]");
}

TEST(Header, SetGetDel) {
  http::Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie").size(), 1u);
  h.Del("set-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("Set-Cookie"), "");
}
