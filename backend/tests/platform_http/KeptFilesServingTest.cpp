// The handler keeps the files it served open between requests: what it answers always follows the
// files as they are now.
#include "FileServerFixture.hpp"

using namespace file_server_testing;

// The handler keeps the files it served open between requests, the root's index page among them.
// Whatever happens to the file meanwhile, its answer is the one a fresh handler gives.
TEST_F(FileServerTest, KeptFilesFollowChangesToTheFile) {
  struct Target {
    const char* url;
    const char* file;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}},
      {"rewritten in place", [&](const std::string& f) { Put(f, "<p>longer content now</p>"); }},
      {"same size, time put back",
       [&](const std::string& f) {
         Put(f, "<P>HOME</P>");
         Touch(f, kMtime);
       }},
      {"touched", [&](const std::string& f) { Touch(f, kMtime + 60); }},
      {"replaced by rename",
       [&](const std::string& f) {
         Put("new.tmp", "<p>new one</p>");
         fs::rename(root_ / "new.tmp", root_ / f);
       }},
      {"removed", [&](const std::string& f) { fs::remove(root_ / f); }},
      {"a directory now",
       [&](const std::string& f) {
         fs::remove(root_ / f);
         fs::create_directory(root_ / f);
       }},
      {"a link to another file",
       [&](const std::string& f) {
         fs::remove(root_ / f);
         fs::create_symlink("x.css", root_ / f);
       }},
  };
  for (const Target& t : {Target{"/", "index.html"}, Target{"/page.html", "page.html"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(t.url) + ": " + c.name);
      fs::remove_all(root_ / t.file);
      Put(t.file, "<p>home</p>");
      Touch(t.file, kMtime);
      auto handler = http::FileServer(root_.string());
      for (int round = 0; round < 3; ++round) {
        if (round == 1) c.change(t.file);
        for (const char* method : {"GET", "HEAD"}) {
          http::Request r;
          r.method = method;
          r.path = t.url;
          http::ResponseWriter w;
          w.header().Add("Set-Cookie", "_a=cookie");
          ASSERT_TRUE(testing_support::RunHandler(handler, w, r));
          Answer kept = Collect(w);
          Answer fresh = Serve(method, t.url);
          EXPECT_EQ(kept.status, fresh.status) << "round " << round;
          EXPECT_EQ(kept.header.Fields(), fresh.header.Fields()) << "round " << round;
          EXPECT_EQ(kept.body, fresh.body) << "round " << round;
        }
      }
    }
  }
}

// A file or root that became unreadable is no longer served from the descriptor kept open.
TEST_F(FileServerTest, KeptFilesFollowPermissions) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    testing_support::TempTree tree("fileserver-perm");
    tree.Put("index.html", "<p>home</p>");
    tree.Put("page.html", "<p>home</p>");
    auto handler = http::FileServer(tree.path().string());
    auto status = [&](const char* path = "/") {
      http::Request r;
      r.method = "GET";
      r.path = path;
      http::ResponseWriter w;
      if (!testing_support::RunHandler(handler, w, r)) return -1;
      return w.status() * 10 + (testing_support::BodyOf(w) == "<p>home</p>" ? 1 : 0);
    };
    if (status() != 2001 || status() != 2001) _exit(3);
    if (status("/page.html") != 2001 || status("/page.html") != 2001) _exit(8);
    fs::permissions(tree.path() / "page.html", fs::perms::none);
    if (status("/page.html") != 4030) _exit(9);
    // (An unreadable page leads to the root's listing, read on the blocking pool, which has no
    // threads in a forked child: the root's own permission shows the same check.)
    fs::permissions(tree.path(), fs::perms::owner_exec);
    if (status() != 4030) _exit(6);
    fs::permissions(tree.path(), fs::perms::owner_all);
    _exit(status() == 2001 ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Files stored compressed beside the original: the sibling the request accepts is sent with the
// original's type, its own length and modification time; ranges and conditions apply to it.
TEST_F(FileServerTest, StoredSiblings) {
  const std::string js = "console.log('plain');\n";
  Put("app.js", js);
  Put("app.js.br", "BR-BYTES");
  Put("app.js.gz", "GZIP-BYTES!");
  Put("blob", kPng);  // a type sniffed from the original's first bytes
  Put("blob.gz", "compressed png");
  Put("index.html.gz", "GZ-HOME");
  Put("lonely.txt", "plain only");
  Put("dir.txt", "plain, its sibling a directory");
  fs::create_directory(root_ / "dir.txt.gz");
  fs::create_symlink("app.js.br", root_ / "linked.js.br");
  Put("linked.js", js);
  Touch("app.js", kMtime);
  Touch("app.js.br", kMtime + 60);
  Touch("app.js.gz", kMtime + 120);
  Touch("index.html.gz", kMtime + 60);
  const std::string brTime = "Tue, 14 Nov 2023 22:14:20 GMT";
  const std::string gzTime = "Tue, 14 Nov 2023 22:15:20 GMT";
  struct Case {
    const char* path;
    std::vector<std::pair<const char*, std::string>> fields;
    int status;
    const char* encoding;
    const char* type;
    std::string body;
    const char* vary;
    std::string lastModified = "";
    const char* contentRange = "";
  };
  const std::string js_ = "text/javascript; charset=utf-8";
  const Case cases[] = {
      {"/app.js", {}, 200, "", js_.c_str(), js, "Accept-Encoding", kMtimeText},
      {"/app.js",
       {{"Accept-Encoding", "gzip, deflate, br"}},
       200,
       "br",
       js_.c_str(),
       "BR-BYTES",
       "Accept-Encoding",
       brTime},
      {"/app.js", {{"Accept-Encoding", "gzip"}}, 200, "gzip", js_.c_str(), "GZIP-BYTES!", "Accept-Encoding", gzTime},
      {"/app.js", {{"Accept-Encoding", "identity"}}, 200, "", js_.c_str(), js, "Accept-Encoding", kMtimeText},
      {"/app.js", {{"Accept-Encoding", "zstd"}}, 200, "", js_.c_str(), js, "Accept-Encoding", kMtimeText},
      // Ranges and conditions of the bytes sent.
      {"/app.js",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=3-"}},
       206,
       "br",
       js_.c_str(),
       "BYTES",
       "Accept-Encoding",
       brTime,
       "bytes 3-7/8"},
      {"/app.js",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=0-0,4-4"}},
       200,
       "br",
       js_.c_str(),
       "BR-BYTES",
       "Accept-Encoding",
       brTime},
      {"/app.js",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=8-"}},
       416,
       "",
       "text/plain; charset=utf-8",
       "invalid range: failed to overlap\n",
       "Accept-Encoding",
       brTime,
       "bytes */8"},
      {"/app.js",
       {{"Accept-Encoding", "br"}, {"If-Modified-Since", brTime}},
       304,
       "",
       "",
       "",
       "Accept-Encoding",
       brTime},
      {"/app.js",
       {{"Accept-Encoding", "gzip"}, {"If-Modified-Since", brTime}},
       200,
       "gzip",
       js_.c_str(),
       "GZIP-BYTES!",
       "Accept-Encoding",
       gzTime},
      {"/app.js",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1"}, {"If-Range", kMtimeText}},
       200,
       "br",
       js_.c_str(),
       "BR-BYTES",
       "Accept-Encoding",
       brTime},
      // The original's type, sniffed from its own bytes.
      {"/blob", {{"Accept-Encoding", "gzip"}}, 200, "gzip", "image/png", "compressed png", "Accept-Encoding"},
      {"/",
       {{"Accept-Encoding", "gzip"}},
       200,
       "gzip",
       "text/html; charset=utf-8",
       "GZ-HOME",
       "Accept-Encoding",
       brTime},
      {"/linked.js", {{"Accept-Encoding", "br"}}, 200, "br", js_.c_str(), "BR-BYTES", "Accept-Encoding", brTime},
      // No sibling, a sibling that is no regular file, a sibling asked for by its own name.
      {"/lonely.txt", {{"Accept-Encoding", "gzip, br"}}, 200, "", "text/plain; charset=utf-8", "plain only", ""},
      {"/dir.txt",
       {{"Accept-Encoding", "gzip"}},
       200,
       "",
       "text/plain; charset=utf-8",
       "plain, its sibling a directory",
       ""},
      {"/app.js.gz", {{"Accept-Encoding", "gzip"}}, 200, "", "", "GZIP-BYTES!", "", gzTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.fields.empty() ? "" : c.fields[0].second) +
                 (c.fields.size() > 1 ? " " + c.fields[1].second : ""));
    for (const char* method : {"GET", "HEAD"}) {
      http::Request r;
      r.method = method;
      r.path = c.path;
      for (const auto& [k, v] : c.fields) r.header.Add(k, v);
      http::ResponseWriter w;
      EXPECT_TRUE(testing_support::RunHandler(http::FileServer(root_.string()), w, r));
      Answer a = Collect(w);
      EXPECT_EQ(a.status, c.status) << method;
      EXPECT_EQ(a.header.Get("Content-Encoding"), c.encoding) << method;
      if (*c.type != '\0') {
        EXPECT_EQ(a.header.Get("Content-Type"), c.type) << method;
      }
      EXPECT_EQ(a.body, c.body) << method;  // the handler writes the body; the connection drops it for HEAD
      EXPECT_EQ(a.header.Get("Vary"), c.vary) << method;
      if (!c.lastModified.empty()) {
        EXPECT_EQ(a.header.Get("Last-Modified"), c.lastModified) << method;
      }
      EXPECT_EQ(a.header.Get("Content-Range"), c.contentRange) << method;
      if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size())) << method;
      }
    }
  }
}

// A sibling kept open between requests is sent only while it is still the same file, and a
// sibling added or removed is seen at once, also when the directory had not changed for a while
// before (its modification time set back after each change).
TEST_F(FileServerTest, KeptSiblingsFollowChanges) {
  Put("app.js", "plain");
  Put("app.js.br", "first");
  auto handler = http::FileServer(root_.string());
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"first", [] {}},
      {"rewritten", [&] { Put("app.js.br", "second, longer"); }},
      {"replaced by rename",
       [&] {
         Put("new.tmp", "third");
         fs::rename(root_ / "new.tmp", root_ / "app.js.br");
       }},
      {"removed", [&] { fs::remove(root_ / "app.js.br"); }},
      {"added again", [&] { Put("app.js.br", "fourth"); }},
      {"another coding added", [&] { Put("app.js.gz", "fifth"); }},
      {"the first coding removed", [&] { fs::remove(root_ / "app.js.br"); }},
  };
  for (const auto& [what, change] : steps) {
    SCOPED_TRACE(what);
    change();
    for (int round = 0; round < 4; ++round) {
      if (round == 2) Touch(".", kMtime);
      http::Request r;
      r.method = "GET";
      r.path = "/app.js";
      r.header.Add("Accept-Encoding", "br, gzip;q=0.5");
      http::ResponseWriter w;
      w.header().Add("Set-Cookie", "_a=cookie");
      ASSERT_TRUE(testing_support::RunHandler(handler, w, r));
      Answer kept = Collect(w);
      Answer fresh = Serve("GET", "/app.js", {{"Accept-Encoding", "br, gzip;q=0.5"}});
      EXPECT_EQ(kept.status, fresh.status);
      EXPECT_EQ(kept.header.Fields(), fresh.header.Fields());
      EXPECT_EQ(kept.body, fresh.body);
    }
  }
}
