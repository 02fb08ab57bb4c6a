/*
 * Each case sends one request through a fresh router and checks the status, the Location and which
 * handler ran. Route registers the same three patterns every time, so no state passes between
 * cases. A redirect must answer before a handler is reached.
 */
#include "platform/http/Router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace http = platform::http;

// The trailing slash has to survive because it selects a subtree: "/a/./" becomes "/a/", not "/a".
TEST(CleanRequestPath, KeepsTrailingSlashAddsLeading) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},     {"x", "/x"},      {"/a/", "/a/"}, {"/a/../static/x.css", "/static/x.css"},
      {"//x", "/x"}, {"/a/./", "/a/"}, {"/a/..", "/"}, {"/.", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(http::CleanRequestPath(in), want) << in;
}

namespace {

// An empty pathSeen is ambiguous, since a stripped prefix can leave nothing; an empty handler is
// what shows that none ran.
struct Routed {
  int status;
  std::string location;
  std::string handler;
  std::string pathSeen;
};

Routed Route(const std::string& method, const std::string& path, const std::string& query = "") {
  http::Router router;
  std::string seen, which;
  auto mark = [&](std::string name) -> http::Handler {
    // The name is copied because mark's parameter is gone when the handler runs; the locals held
    // by reference outlive io.run().
    return [&, name](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      which = name;
      seen = r.path;
      co_return;
    };
  };
  router.Handle("/static/", http::StripPrefix("/static/", mark("static")));
  router.Handle("/", mark("root"));
  router.Handle("/ws", mark("ws"));
  http::Request r;
  r.method = method;
  r.path = path;
  r.target = path + (query.empty() ? "" : "?" + query);
  r.rawQuery = query;
  http::ResponseWriter w;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, router.Serve(w, r), boost::asio::detached);
  io.run();
  return {w.status(), std::string(w.header().Get("Location")), which, seen};
}

}  // namespace

// "/ws" has no trailing slash and matches only itself, so "/ws/x" falls to "/".
TEST(Router, MatchesExactThenLongestSubtree) {
  struct {
    const char* path;
    const char* handler;
    const char* seen;
  } cases[] = {
      {"/ws", "ws", "/ws"},
      {"/ws/", "root", "/ws/"},
      {"/ws/x", "root", "/ws/x"},
      {"/", "root", "/"},
      {"/static/", "static", ""},
      {"/static/a/b.css", "static", "a/b.css"},
      {"/staticx", "root", "/staticx"},
      {"/settings/network", "root", "/settings/network"},
  };
  for (auto c : cases) {
    auto got = Route("GET", c.path);
    // No handler sets a status, so 200 is the writer's default.
    EXPECT_EQ(got.status, 200) << c.path;
    EXPECT_EQ(got.handler, c.handler) << c.path;
    EXPECT_EQ(got.pathSeen, c.seen) << c.path;
  }
}

// Paths are given unescaped and Location escapes them again: "/a b//" is cleaned to "/a b/" and
// sent as "/a%20b/". The query is appended unchanged.
TEST(Router, RedirectsCarryTheQuery) {
  struct {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/static", "", "/static/"},
      {"/static", "a=1&b", "/static/?a=1&b"},
      {"/a/../static/x.css", "", "/static/x.css"},
      {"//x", "q=1", "/x?q=1"},
      {"/a/./b/", "", "/a/b/"},
      {"/x y/../z", "", "/z"},
      {"/é/..//d", "", "/d"},
      {"/a b//", "", "/a%20b/"},
  };
  for (auto c : cases) {
    auto got = Route("GET", c.path, c.query);
    EXPECT_EQ(got.status, 301) << c.path;
    EXPECT_EQ(got.location, c.location) << c.path;
    EXPECT_EQ(got.handler, "") << c.path;
  }
}
