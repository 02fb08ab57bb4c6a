#include "main/rootHandler.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../common/HandlerHarness.hpp"
#include "platform/http/FileServer.hpp"
#include "platform/text/Exception.hpp"

namespace http = platform::http;
namespace fs = std::filesystem;

TEST(VisitorCookie, ExpiresSeventyTwoHoursLaterFractionDropped) {
  // Friday 2026-12-11 10:00:00 UTC (the fraction of a second is not part of a time_t).
  std::time_t friday = 1796983200;
  EXPECT_EQ(app::VisitorCookie("abc", friday), "_a=abc; Expires=Mon, 14 Dec 2026 10:00:00 GMT");
}

namespace {

struct Answer {
  int status = 0;
  std::string location;
  std::string body;
  std::vector<std::string> cookies;
  std::vector<std::string> fsSaw;  // the paths and queries `fs` was called with
};

// A web root with an entry page, files, a directory with an index page and one without.
class RootHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Put("index.html", "entry");
    tree_.Put("app.js", "app");
    tree_.Put("assets/index.html", "assets");
    tree_.Put("a/b", "a/b");
    tree_.Put("b", "b");
    tree_.Put("etc/passwd", "inside the root");
  }

  // Serves one GET through rootHandler, with `fs` the web root's file handler as the program makes it.
  Answer Get(const std::string& webRoot, const std::string& path, const std::string& query = "") {
    Answer a;
    http::Handler files = http::FileServer(webRoot);
    http::Handler fsSpy = [&a, files](http::ResponseWriter& w, http::Request& r) {
      a.fsSaw.push_back(r.path + "?" + r.rawQuery);
      return files(w, r);
    };
    http::Handler handler = app::rootHandler(webRoot, fsSpy);
    http::Request r;
    r.method = "GET";
    r.target = path;
    r.path = path;
    r.rawQuery = query;
    http::ResponseWriter w;
    EXPECT_TRUE(testing_support::RunHandler(handler, w, r)) << path;
    a.status = w.status();
    a.location = std::string(w.header().Get("Location"));
    for (auto v : w.header().Values("Set-Cookie")) a.cookies.emplace_back(v);
    a.body = testing_support::BodyOf(w);
    return a;
  }

  testing_support::TempTree tree_{"roothandler"};
  const fs::path root_ = tree_.path();
};

// The page handler and the file handler map a request path onto the same name: the web root and
// the cleaned path joined with exactly one "/", whatever form the web root takes.
TEST_F(RootHandlerTest, ServesTheNameTheFileHandlerMapsTo) {
  struct {
    const char* rootForm;  // "dir", "dir/" or "" (the working directory)
    const char* path;
    const char* body;
  } cases[] = {
      {"dir", "/app.js", "app"},
      {"dir/", "/app.js", "app"},
      {"", "/app.js", "app"},
      {"dir", "/assets/", "assets"},
      {"dir/", "/a/b", "a/b"},
      {"dir", "/a/../b", "b"},
      {"dir", "/../../etc/passwd", "inside the root"},
      {"", "/a/b", "a/b"},
  };
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  for (auto c : cases) {
    std::string form = c.rootForm;
    std::string webRoot = form == "dir" ? root_.string() : form == "dir/" ? root_.string() + "/" : "";
    Answer a = Get(webRoot, c.path);
    EXPECT_EQ(a.status, 200) << form << " " << c.path;
    EXPECT_EQ(a.body, c.body) << form << " " << c.path;
    EXPECT_TRUE(a.fsSaw.empty()) << form << " " << c.path << ": an existing name is not the entry page";
  }
  fs::current_path(before);
}

// A path that names nothing ("no such file or directory") is declined by the file handler and
// answered by `fs` as "/", the query kept; every answer carries one cookie.
TEST_F(RootHandlerTest, NamesThatAreNothingGetTheEntryPage) {
  struct {
    const char* path;
    const char* query;
    int status;
    const char* body;      // nullptr: not checked
    const char* location;  // "" for none
    const char* fsSaw;     // "" when `fs` is not called
  } cases[] = {
      {"/", "", 200, "entry", "", ""},
      {"/settings/network", "", 200, "entry", "", "/?"},
      {"/settings", "tab=2", 200, "entry", "", "/?tab=2"},
      {"/missing.png", "", 200, "entry", "", "/?"},
      {"/missing/index.html", "", 200, "entry", "", "/?"},  // nothing there to redirect to
      {"/index.html", "", 301, "", "./", ""},
      {"/assets/index.html", "q=1", 301, nullptr, "./?q=1", ""},
      {"/assets", "", 301, nullptr, "assets/", ""},
      {"/app.js/", "", 301, nullptr, "../app.js", ""},
  };
  for (auto c : cases) {
    Answer a = Get(root_.string(), c.path, c.query);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
    EXPECT_EQ(a.location, c.location) << c.path;
    EXPECT_EQ(a.fsSaw, std::string(c.fsSaw).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fsSaw})
        << c.path;
    ASSERT_EQ(a.cookies.size(), 1u) << c.path;
    EXPECT_TRUE(a.cookies[0].starts_with("_a=")) << c.path;
  }
}

// One page handler serving a web root whose names change while it runs, as the program keeps it:
// what a request finds is the root as it is at that moment, whatever earlier requests found. The
// root's last change is made to lie a while back after each change of its names, as on a deployed
// server, so that what a handler remembers of an unchanged root is in play; changes that leave the
// root's names alone (outside it, inside a file) leave its status alone too.
TEST_F(RootHandlerTest, ChangesAfterStartAreSeenAtOnce) {
  testing_support::TempTree outside_{"roothandler-outside"};
  const fs::path elsewhere = outside_.path() / "later.js";
  fs::create_symlink(elsewhere, root_ / "dangling.js");  // names nothing until its target exists
  std::vector<std::string> fsSaw;
  http::Handler files = http::FileServer(root_.string());
  http::Handler fsSpy = [&fsSaw, files](http::ResponseWriter& w, http::Request& r) {
    fsSaw.push_back(r.path);
    return files(w, r);
  };
  http::Handler handler = app::rootHandler(root_.string(), fsSpy);
  auto settle = [&] { fs::last_write_time(root_, fs::file_time_type::clock::now() - std::chrono::seconds(10)); };
  auto get = [&](const std::string& path) {
    fsSaw.clear();
    http::Request r;
    r.method = "GET";
    r.target = r.path = path;
    http::ResponseWriter w;
    EXPECT_TRUE(testing_support::RunHandler(handler, w, r)) << path;
    Answer a;
    a.status = w.status();
    a.body = testing_support::BodyOf(w);
    a.fsSaw = fsSaw;
    return a;
  };
  struct {
    const char* what;
    std::function<void()> change;  // made before the request
    const char* path;
    const char* body;  // the answer, with status 200
    bool entryPage;    // answered through `fs` as "/"
  } steps[] = {
      {"a route", [] {}, "/later.js", "entry", true},
      {"the same route again", [] {}, "/later.js", "entry", true},
      {"a file made under that name", [&] { tree_.Put("later.js", "made"), settle(); }, "/later.js", "made", false},
      {"that file removed", [&] { fs::remove(root_ / "later.js"), settle(); }, "/later.js", "entry", true},
      {"a route under a directory still to come", [] {}, "/fresh/x.js", "entry", true},
      {"the directory and file made", [&] { tree_.Put("fresh/x.js", "fresh"), settle(); }, "/fresh/x.js", "fresh", false},
      {"a link whose target is missing", [] {}, "/dangling.js", "entry", true},
      {"its target made outside the root", [&] { std::ofstream(elsewhere) << "linked"; }, "/dangling.js", "linked",
       false},
      {"the entry page rewritten in place", [&] { std::ofstream(root_ / "index.html", std::ios::in | std::ios::out) << "ENTRY, NEW"; },
       "/some/route", "ENTRY, NEW", true},
      {"the entry page replaced by another file",
       [&] {
         tree_.Put("index.next", "replaced");
         fs::rename(root_ / "index.next", root_ / "index.html");
         settle();
       },
       "/some/route", "replaced", true},
  };
  settle();
  for (auto& step : steps) {
    step.change();
    Answer a = get(step.path);
    EXPECT_EQ(a.status, 200) << step.what;
    EXPECT_EQ(a.body, step.body) << step.what;
    EXPECT_EQ(a.fsSaw, step.entryPage ? std::vector<std::string>{"/"} : std::vector<std::string>{}) << step.what;
  }
  // The entry page removed: "/" is the root's listing, for a route as for "/" itself.
  fs::remove(root_ / "index.html");
  for (const char* path : {"/some/route", "/"}) {
    Answer a = get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_NE(a.body.find("app.js"), std::string::npos) << path << ": " << a.body;
  }
}

// A name that cannot be looked up for another reason ends the request: nothing is answered (no
// status, no cookie is written, `fs` is not called) and the failure reads "stat NAME: reason", NAME
// being the web root as given and the cleaned path joined with one "/".
TEST_F(RootHandlerTest, OtherLookupFailuresEndTheRequest) {
  fs::create_symlink("loop2", root_ / "loop1");
  fs::create_symlink("loop1", root_ / "loop2");
  struct {
    std::string path;
    std::string failure;  // after "stat " and the web root with its "/"
  } cases[] = {
      {"/index.html/x", "index.html/x: not a directory"},
      {"/app.js/x/y", "app.js/x/y: not a directory"},
      {"/app.js/index.html", "app.js/index.html: not a directory"},
      {"/a/../app.js/x/", "app.js/x: not a directory"},
      {"/loop1", "loop1: too many levels of symbolic links"},
      {"/" + std::string(300, 'n'), std::string(300, 'n') + ": file name too long"},
      {std::string("/app.js") + '\0' + "x", std::string("app.js") + '\0' + "x: invalid argument"},
  };
  for (const std::string& webRoot : {root_.string(), root_.string() + "/"}) {
    for (auto& c : cases) {
      http::Handler handler = app::rootHandler(webRoot, [](http::ResponseWriter&, http::Request&) -> boost::asio::awaitable<void> {
        ADD_FAILURE() << "fs called";
        co_return;
      });
      http::Request r;
      r.method = "GET";
      r.target = c.path;
      r.path = c.path;
      http::ResponseWriter w;
      std::exception_ptr failure = testing_support::RunHandlerFailure(handler, w, r);
      ASSERT_TRUE(failure) << c.path.size();
      EXPECT_EQ(platform::text::ExceptionText(failure), "stat " + root_.string() + "/" + c.failure) << webRoot;
      EXPECT_FALSE(platform::text::ExceptionTrace(failure).empty());
      EXPECT_FALSE(w.hijacked());
    }
  }
  if (::geteuid() != 0) {  // permissions do not hold for root
    fs::create_directories(root_ / "locked/inner");
    fs::permissions(root_ / "locked", fs::perms::none);
    http::Handler handler = app::rootHandler(root_.string(), http::FileServer(root_.string()));
    http::Request r;
    r.method = "GET";
    r.path = "/locked/inner";
    http::ResponseWriter w;
    std::exception_ptr failure = testing_support::RunHandlerFailure(handler, w, r);
    EXPECT_EQ(platform::text::ExceptionText(failure), "stat " + root_.string() + "/locked/inner: permission denied");
    fs::permissions(root_ / "locked", fs::perms::owner_all);
  }
}

// Something that is there but cannot be served is the file handler's own answer, with the cookie.
TEST_F(RootHandlerTest, NamesThatExistButCannotBeServedGetTheFileHandlersAnswer) {
  const std::string sock = (root_ / "s.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  Answer a = Get(root_.string(), "/s.sock");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.fsSaw.empty());
  EXPECT_EQ(a.cookies.size(), 1u);
  ::close(fd);
  if (::geteuid() != 0) {  // permissions do not hold for root
    tree_.Put("secret.txt", "x");
    fs::permissions(root_ / "secret.txt", fs::perms::none);
    Answer b = Get(root_.string(), "/secret.txt");
    EXPECT_EQ(b.status, 403);
    EXPECT_EQ(b.cookies.size(), 1u);
  }
}

}  // namespace
