/*
 * Checks the file handler's answers over the small web root: content types, redirects, errors,
 * listings, conditional requests and ranges. Table-driven tests send each row through Serve and
 * name the row in the failure message, while tests that preset header fields, need an empty root
 * or reuse one handler build the request and writer themselves. Whatever a test changes for the
 * whole process, such as the working directory or the memory ceiling, it puts back before it ends.
 * Descriptor limits and user identity, which are harder to restore, change in a child process.
 */
#include "FileServerFixture.hpp"

using namespace file_server_testing;

namespace {

TEST_F(FileServerTest, FilesWithTypes) {
  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  const Case cases[] = {
      {"x.css", "text/css; charset=utf-8", kCss},  // no leading "/" behind prefix removal
      {"/x.css", "text/css; charset=utf-8", kCss},
      {"/link.css", "text/css; charset=utf-8", kCss},  // a symbolic link inside the root
      {"/image", "image/png", kPng},                   // sniffed
      {"/notes", "text/plain; charset=utf-8", "just some words\n"},
      {"/empty.txt", "text/plain; charset=utf-8", ""},
      {"/sub/a.txt", "text/plain; charset=utf-8", "a"},
      {"/site/", "text/html; charset=utf-8", "<p>site</p>"},  // the directory's index page
      {"/", "text/html; charset=utf-8", "<p>home</p>"},
      {"/../../x.css", "text/css; charset=utf-8", kCss},  // never above the root
  };
  for (const auto& c : cases) {
    auto a = Serve("GET", c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.header.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    // Taken from the std::string size, so the zero bytes in the image count too: /image must
    // announce 16.
    EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes") << c.path;
    // The cookie stands in the header before the handler runs, so this shows that the handler adds
    // its fields to those already there.
    EXPECT_EQ(a.header.Get("Set-Cookie"), "_a=cookie") << c.path;
  }
  EXPECT_EQ(Serve("GET", "/x.css").header.Get("Last-Modified"), kMtimeText);
}

// The method plays no part in finding the file: even a made-up one such as BREW gets the content.
// Conditional requests are where it matters, see Conditionals.
TEST_F(FileServerTest, AnyMethodServesTheFileHeadWithTheSameHead) {
  for (const char* m : {"GET", "POST", "DELETE", "BREW"}) {
    auto a = Serve(m, "/x.css");
    EXPECT_EQ(a.status, 200) << m;
    EXPECT_EQ(a.body, kCss) << m;
  }
  auto head = Serve("HEAD", "/x.css");
  auto get = Serve("GET", "/x.css");
  EXPECT_EQ(head.status, 200);
  // Compares the whole header, Content-Length included, so HEAD has to announce the length of the
  // content that GET would send.
  EXPECT_EQ(head.header.Fields(), get.header.Fields());
}

TEST_F(FileServerTest, Redirects) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // Locations are relative, so they still hold when a prefix was removed from the path in front of
  // the handler. A browser resolves them against the address it asked for: "b dir/" from /sub/b
  // dir gives /sub/b dir/, and "../x.css" from /x.css/ gives /x.css. The query is carried over as
  // it came, after a "?" that appears when there is a query.
  const Case cases[] = {
      {"/index.html", "", "./"},          {"/missing/index.html", "", "./"},  // before anything is opened
      {"index.html", "a=1", "./?a=1"},    {"/sub", "", "sub/"},
      {"sub", "x=1&y", "sub/?x=1&y"},     {"/sub/b dir", "", "b dir/"},
      {"/linkdir", "", "linkdir/"},       {"/x.css/", "", "../x.css"},
      {"/sub/a.txt/", "q", "../a.txt?q"},
  };
  for (const auto& c : cases) {
    auto a = Serve("GET", c.path, {}, c.query);
    EXPECT_EQ(a.status, 301) << c.path;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.path;
    EXPECT_FALSE(a.header.Has("Content-Type")) << c.path;
    EXPECT_EQ(a.body, "") << c.path;
    EXPECT_EQ(a.header.Get("Set-Cookie"), "_a=cookie") << c.path;
  }
}

TEST_F(FileServerTest, Errors) {
  // Longer than the 255 bytes that common Linux file systems allow for one name, so the open fails
  // with an error other than "no such file" and the answer is 500, not 404.
  const std::string longName(300, 'n');
  struct Case {
    std::string path;
    int status;
    const char* body;
  };
  // The two rows with a zero byte need the s suffix to keep what follows it. If the path were cut
  // at that byte, as a C string is, "/x.css\0.png" would serve x.css with 200; the expected 500
  // rules that out.
  const Case cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/sub/missing/deeper", 404, "404 page not found\n"},
      {"/x.css/inner", 404, "404 page not found\n"},  // a path through a file names nothing
      {"/" + longName, 500, "500 Internal Server Error\n"},
      {"/nul\0byte"s, 500, "500 Internal Server Error\n"},
      {"/x.css\0.png"s, 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    auto a = Serve("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(a.header.Get("Set-Cookie"), "_a=cookie") << c.path;
    // An error body is no part of a file, so the answer must not offer ranges of it.
    EXPECT_FALSE(a.header.Has("Accept-Ranges")) << c.path;
  }
}

// Among failures to open, only a name that does not exist is 404: a name that exists but cannot be
// opened (a socket, a device without a driver) and a shortage of descriptors are failures of the
// server, answered 500.
TEST_F(FileServerTest, OpenFailuresOtherThanAMissingNameAre500) {
  // Binding is enough to create the name in the file system; nothing has to listen. Opening such a
  // name as a file fails with ENXIO on Linux.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (root_ / "app.sock").string();
  // Strictly less, so the zeroed address keeps a terminating zero after the copied path.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A character device whose major number no driver claims (only root may make one). Major 60 to
  // 63 are set aside for local use; one that a driver does answer to is no such device.
  bool device = false;
  // Tries the majors in turn until one has no driver. If mknod is refused, as it is without
  // privileges, the loop ends with device false and the /nodev row is left out, so the test still
  // passes for an ordinary user.
  for (unsigned major = 60; major <= 63 && !device; ++major) {
    const std::string dev = (root_ / ("nodev" + std::to_string(major))).string();
    if (::mknod(dev.c_str(), S_IFCHR | 0644, makedev(major, 0)) != 0) break;
    // O_NONBLOCK keeps the probe from waiting should a driver answer. The errno test below relies
    // on close being called just for a successful open, which leaves errno as the failed open set
    // it.
    const int fd = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    if (fd < 0 && (errno == ENXIO || errno == ENODEV)) {
      fs::rename(dev, root_ / "nodev");
      device = true;
    }
  }
  struct Case {
    std::string path;
    int status;
  };
  // The two 404 rows sit beside the socket so that a handler answering 500 to every failed open
  // would not pass.
  std::vector<Case> cases = {{"/app.sock", 500}, {"/missing", 404}, {"/x.css/inner", 404}};
  if (device) cases.push_back({"/nodev", 500});
  for (const Case& c : cases) {
    const auto a = Serve("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.status == 500 ? "500 Internal Server Error\n" : "404 page not found\n") << c.path;
  }
  ::close(sock);

  // No descriptor left: checked in a child whose limit is used up.
  InAChild([&] {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // A low soft limit lets the loop below run out quickly. A limit stays with its process, so the
    // parent's is untouched.
    lim.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    // The descriptors are kept open on purpose; the child's exit releases them.
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    // Makes sure the loop stopped because the process limit was reached, and not for some other
    // reason that would leave descriptors for the handler.
    if (errno != EMFILE) return false;
    // notes exists and is readable, so the shortage alone can explain a failure here. A 404 would
    // tell the client that an existing file is missing.
    auto a = Serve("GET", "/notes");
    return a.status == 500 && a.body == "500 Internal Server Error\n";
  });
}

TEST_F(FileServerTest, RootThatIsAFile) {
  auto a = Serve("GET", "/", {}, "", (root_ / "x.css").string());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "http: attempting to traverse a non-directory\n");
  // The empty path has to fail in the same way as "/": a root that is a file is not served as that
  // file.
  auto b = Serve("GET", "", {}, "", (root_ / "x.css").string());
  EXPECT_EQ(b.status, 500);
}

TEST_F(FileServerTest, EmptyRootIsTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is saved here and restored before
  // any answer is checked.
  auto cwd = fs::current_path();
  fs::current_path(root_);
  // Built by hand because Serve replaces an empty root with the fixture's tree.
  http::Request r;
  r.method = "GET";
  r.path = "x.css";
  http::ResponseWriter w;
  EXPECT_TRUE(testing_support::RunHandler(http::FileServer(""), w, r));
  fs::current_path(cwd);
  auto a = Collect(w);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kCss);
}

TEST_F(FileServerTest, Listing) {
  auto a = Serve("GET", "/sub/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header.Get("Last-Modified"), kMtimeText);
  EXPECT_FALSE(a.header.Has("Accept-Ranges"));
  // Names come sorted, directories with a trailing slash. The link and the text are escaped
  // differently: in the link "?", "#" and "%" become %3F, %23 and %25, since they would otherwise
  // end the path or start an escape, while the text gets HTML entities. "c:colon" is given a
  // leading "./", because a browser would take "c:" for a URL scheme.
  EXPECT_EQ(a.body,
            "<pre>\n"
            "<a href=\"a.txt\">a.txt</a>\n"
            "<a href=\"b%20dir/\">b dir/</a>\n"
            "<a href=\"./c:colon\">c:colon</a>\n"
            "<a href=\"q%3F%23%25\">q?#%</a>\n"
            "<a href=\"we%3Cird%3E&%27%22name\">we&lt;ird&gt;&amp;&#39;&#34;name</a>\n"
            "</pre>\n");
  // A symbolic link to a directory is listed as what it is, a link.
  auto top = Serve("GET", "/");
  EXPECT_EQ(top.body, "<p>home</p>");
  // With the index page gone the same path falls through to a listing, which is what the next two
  // checks need.
  fs::remove(root_ / "index.html");
  top = Serve("GET", "/");
  EXPECT_NE(top.body.find("<a href=\"linkdir\">linkdir</a>\n"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("<a href=\"sub/\">sub/</a>\n"), std::string::npos) << top.body;
  // A directory named index.html is no index page.
  auto idx = Serve("GET", "/idxdir/");
  // The index lookup has to find a file. Here it finds a directory, so the parent is listed and
  // the entry appears like any other subdirectory.
  EXPECT_EQ(idx.body, "<pre>\n<a href=\"index.html/\">index.html/</a>\n</pre>\n");
}

// A listing draws what it holds on the process budget: one with more names than the budget has
// room for is answered 503, and once room is back it is listed again; nothing stays drawn.
TEST_F(FileServerTest, ListingPastTheMemoryBudget) {
  // Names of 41 to 44 bytes, 130,890 bytes together, so the names alone exceed the 64 KiB of room
  // given below, whatever else an entry costs.
  for (int i = 0; i < 3000; ++i) Put("many/" + std::string(40, 'n') + std::to_string(i), "");
  const std::size_t drawn = platform::MemoryBudget::Drawn();
  // The ceiling is set relative to what the process already holds, so the room is 64 KiB
  // regardless of earlier tests. The call hands back the former ceiling, which is restored at the
  // end.
  const std::size_t saved = platform::MemoryBudget::SetCeiling(drawn + 64 * 1024);
  auto refused = Serve("GET", "/many/");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable\n");
  // Asked under the same tight ceiling: the refusal must hit the large listing alone, and what it
  // had drawn before giving up must be free again.
  auto small = Serve("GET", "/sub/");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(platform::MemoryBudget::Drawn(), drawn);
  platform::MemoryBudget::SetCeiling(drawn + 4 * 1024 * 1024);
  auto listed = Serve("GET", "/many/");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(std::string(40, 'n') + "2999</a>"), std::string::npos);
  // The ceiling is shared by the process; left in place it would limit the tests that run
  // afterwards.
  platform::MemoryBudget::SetCeiling(saved);
  EXPECT_EQ(platform::MemoryBudget::Drawn(), drawn);
}

TEST_F(FileServerTest, ListingHonoursIfModifiedSince) {
  // Works because SetUp pinned the modification time of sub after filling it.
  auto a = Serve("GET", "/sub/", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(a.status, 304);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header.Get("Set-Cookie"), "_a=cookie");
  // One second before the directory's time, so it counts as modified since then and is listed in
  // full.
  auto b = Serve("GET", "/sub/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  EXPECT_EQ(b.status, 200);
}

TEST_F(FileServerTest, Conditionals) {
  struct Case {
    const char* what;
    const char* method;
    std::pair<const char*, std::string> field;
    int status;
  };
  // A failed If-None-Match or If-Modified-Since means "you have it already", 304, for GET and
  // HEAD; the same "*" on PUT is a failed precondition, 412. If-Modified-Since on POST is ignored.
  // If-Match fails because these files carry no entity tag to match, unless an earlier handler
  // sets one. Equal times count as unmodified: 304 for one date field and 200 for the other.
  const Case cases[] = {
      {"ims equal", "GET", {"If-Modified-Since", kMtimeText}, 304},
      {"ims later", "HEAD", {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}, 304},
      {"ims earlier", "GET", {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}, 200},
      {"ims on POST", "POST", {"If-Modified-Since", kMtimeText}, 200},
      {"ius earlier", "GET", {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}, 412},
      {"ius equal", "GET", {"If-Unmodified-Since", kMtimeText}, 200},
      {"if-match without etag", "GET", {"If-Match", "\"abc\""}, 412},
      {"inm star", "GET", {"If-None-Match", "*"}, 304},
      {"inm star on PUT", "PUT", {"If-None-Match", "*"}, 412},
  };
  for (const auto& c : cases) {
    auto a = Serve(c.method, "/x.css", {c.field});
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.header.Get("Set-Cookie"), "_a=cookie") << c.what;
    // 304 and 412 go out without content, so fields describing content must be absent as well.
    if (c.status != 200) {
      EXPECT_EQ(a.body, "") << c.what;
      EXPECT_FALSE(a.header.Has("Content-Type")) << c.what;
      EXPECT_FALSE(a.header.Has("Content-Length")) << c.what;
    }
  }
}

// Fields that a handler in front set before the file handler ran: its entity tag is the one that
// conditional requests compare, its content type is kept, and its content coding turns ranges off.
TEST_F(FileServerTest, FieldsSetByAnEarlierHandler) {
  struct Case {
    const char* what;
    const char* path;
    std::pair<const char*, const char*> preset;
    std::pair<const char*, const char*> request;
    std::function<void(const http::ResponseWriter&)> check;
  };
  // An empty request pair leaves first null, and the loop then adds no request field.
  const Case cases[] = {
      {"entity tag",
       "/digits.txt",
       {"Etag", "\"v1\""},
       {"If-None-Match", "\"v1\""},
       [](const http::ResponseWriter& w) {
         EXPECT_EQ(w.status(), 304);
         // The entity tag already identifies the content, so the 304 leaves the date out.
         EXPECT_FALSE(w.header().Has("Last-Modified"));
         EXPECT_EQ(w.header().Get("Etag"), "\"v1\"");
       }},
      {"content type",
       "/image",
       {"Content-Type", "application/x-mine"},
       {},
       [](const http::ResponseWriter& w) {
         EXPECT_EQ(w.status(), 200);
         // Compares the full list of values, so a sniffed image/png added beside the preset type
         // would fail the test.
         EXPECT_EQ(w.header().Values("Content-Type"), std::vector<std::string_view>{"application/x-mine"});
       }},
      {"content coding",
       "/digits.txt",
       {"Content-Encoding", "gzip"},
       {"Range", "bytes=0-0"},
       [](const http::ResponseWriter& w) {
         EXPECT_EQ(w.status(), 200);
         // All ten bytes instead of the one asked for: offsets into the plain file would mean
         // nothing to a client that expects gzip data.
         EXPECT_EQ(w.bodyLength(), 10u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r;
    r.method = "GET";
    r.path = c.path;
    if (c.request.first != nullptr) r.header.Add(c.request.first, c.request.second);
    http::ResponseWriter w;
    // The preset must be in the writer before the handler runs, as it would be with a handler in
    // front. Serve has no way to pass one, hence the hand-made request.
    w.header().Set(c.preset.first, c.preset.second);
    EXPECT_TRUE(testing_support::RunHandler(http::FileServer(root_.string()), w, r));
    c.check(w);
  }
}

TEST_F(FileServerTest, Ranges) {
  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* contentRange;
  };
  // The file has 10 bytes, offsets 0 to 9. "-2" asks for the last two, so 10 - 2 = 8 gives 8-9,
  // and "5-100" is cut to 5-9. "0-9,0-9" adds up to 20 bytes, more than the file. "0-1,1-2,0-0"
  // adds up to just 5, so there the overlap decides. A well-formed range that starts past the end
  // gets 416 with the size in Content-Range; a malformed one gets 416 without it.
  const Case cases[] = {
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=3-", 206, "3456789", "bytes 3-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},      // more than the file: sent whole
      {"bytes=0-1,1-2,0-0", 200, "0123456789", ""},  // three that overlap: sent whole
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=x", 416, "invalid range\n", ""},
      {"lines=1-2", 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    auto a = Serve("GET", "/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.header.Get("Content-Range"), c.contentRange) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    } else {
      EXPECT_FALSE(a.header.Has("Accept-Ranges")) << c.range;
    }
  }
  // More ranges than an answer holds: sent whole, even when they add up to less than the file.
  std::string many = "bytes=0-0";
  // The string starts with one range and the loop adds kMaxRanges more, so the request is exactly
  // one over the limit.
  for (std::size_t i = 0; i < http::kMaxRanges; ++i) many += ",0-0";
  Put("big.txt", std::string(4096, 'b'));
  auto m = Serve("GET", "/big.txt", {{"Range", many}});
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body.size(), 4096u);
  EXPECT_FALSE(m.header.Has("Content-Range"));
  // An empty file asked for a range is sent whole.
  auto e = Serve("GET", "/empty.txt", {{"Range", "bytes=0-"}});
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.header.Get("Content-Length"), "0");
}

TEST_F(FileServerTest, MultipleRangesAreMultipart) {
  // The space after the comma is deliberate: it must not make the second range invalid.
  auto a = Serve("GET", "/digits.txt", {{"Range", "bytes=0-1, 5-6"}});
  ASSERT_EQ(a.status, 206);
  auto type = a.header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // An ASSERT, because taking the boundary below would throw if the type were shorter than the
  // prefix.
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string b(type.substr(prefix.size()));
  EXPECT_EQ(b.size(), 60u);
  // The boundary is read from the answer, then the body is compared byte for byte. The first
  // delimiter has no line break before it, later ones do, and the last ends in "--". Each part
  // repeats the file's own type, since the outer Content-Type is taken by multipart.
  EXPECT_EQ(a.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                        "\r\n--" + b +
                        "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                        "\r\n--" + b + "--\r\n");
  // The length must cover delimiters and part headers too, not just the four bytes of content.
  EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
  EXPECT_FALSE(a.header.Has("Content-Range"));

  // As many parts as an answer holds, every one in its place, the length announced exact.
  std::string content(4096, '\0');
  // Neighbouring bytes differ, so a part read from a wrong offset nearby shows. Offset 3996 holds
  // 's', as 3996 % 26 is 18.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  Put("big.txt", content);
  std::string many = "bytes=";
  // One-byte ranges four apart, 0-0, 4-4, 8-8 and so on: none overlap and their sum stays below
  // the file size, so neither rule for sending the file whole applies.
  for (std::size_t i = 0; i < http::kMaxRanges; ++i)
    many += (i ? "," : "") + std::to_string(i * 4) + "-" + std::to_string(i * 4);
  auto m = Serve("GET", "/big.txt", {{"Range", many}});
  ASSERT_EQ(m.status, 206);
  EXPECT_EQ(m.header.Get("Content-Length"), std::to_string(m.body.size()));
  const std::string mb(m.header.Get("Content-Type").substr(prefix.size()));
  // 3996 is 999 * 4, the last offset when kMaxRanges is 1000. If that limit changes, this offset
  // has to change with it, and the file must stay long enough to contain it.
  const std::string last =
      "\r\n--" + mb + "\r\nContent-Range: bytes 3996-3996/4096\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      content.substr(3996, 1) + "\r\n--" + mb + "--\r\n";
  EXPECT_TRUE(m.body.ends_with(last)) << m.body.substr(m.body.size() - 300);
}

TEST_F(FileServerTest, IfRangeDecidesTheRange) {
  // The date equals the file's modification time, so the client's partial copy is still current
  // and the range is honoured. Any other date, as in the next request, means the copy may differ,
  // and the whole file is sent instead of a piece that might not fit.
  auto keep = Serve("GET", "/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", kMtimeText}});
  EXPECT_EQ(keep.status, 206);
  auto drop = Serve("GET", "/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(drop.status, 200);
  EXPECT_EQ(drop.body, "0123456789");
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  Put("secret.txt", "s");
  fs::permissions(root_ / "secret.txt", fs::perms::none);
  // The child may run as another user, who has to be able to pass through the root directory for
  // the refusal to come from the file itself.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  // Permissions do not bind root: check from an unprivileged child then.
  InAChild([&] {
    // The group is changed first: once the user is no longer root, the process may not change its
    // group. An ordinary user skips both calls, being bound by the permissions already.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
    auto a = Serve("GET", "/secret.txt");
    return a.status == 403 && a.body == "403 Forbidden\n";
  });
}

TEST_F(FileServerTest, FifoDoesNotBlock) {
  // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang here.
  // The expected answer is an empty 200.
  ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0644), 0);
  auto a = Serve("GET", "/pipe");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
}

TEST_F(FileServerTest, HandlerRunsOnACoroutine) {
  // One handler object serves both requests below, whereas Serve makes a new one each time; this
  // shows that the first request leaves nothing behind that alters the second.
  auto handler = http::FileServer(root_.string());
  http::Request r;
  r.method = "GET";
  r.path = "x.css";
  http::ResponseWriter w;
  ASSERT_TRUE(testing_support::RunHandler(handler, w, r));
  EXPECT_EQ(w.status(), 200);
  // The handler adds the missing leading slash to the request itself, so the caller sees the
  // changed path afterwards.
  EXPECT_EQ(r.path, "/x.css");
  EXPECT_EQ(Collect(w).body, kCss);

  // A listing is read on the blocking pool and comes out as a fresh handler's does.
  http::Request list;
  list.method = "GET";
  list.path = "/sub/";
  http::ResponseWriter lw;
  // Serve sets the same cookie, and without it here the comparison of whole headers below would
  // fail.
  lw.header().Add("Set-Cookie", "_a=cookie");
  ASSERT_TRUE(testing_support::RunHandler(handler, lw, list));
  Answer again = Collect(lw);
  Answer fresh = Serve("GET", "/sub/");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, fresh.body);
  EXPECT_EQ(again.header.Fields(), fresh.header.Fields());
}

}  // namespace
