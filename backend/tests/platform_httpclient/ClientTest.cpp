// The HTTP client against real Node peers on loopback: a recording backend, an https + HTTP/2
// backend with a test CA made here with openssl, and a forward proxy.
#include "platform/httpclient/Client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "Fetch.hpp"
#include "NodePeer.hpp"
#include "ScopedEnv.hpp"

namespace platform::httpclient {
namespace {
namespace asio = boost::asio;
using nlohmann::json;
using testpeer::NodePeer;

// Waits, bounded, until the condition holds.
template <typename Condition>
bool Eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

Request Get(std::string url) { return Request{"GET", std::move(url), "", ""}; }
Request Post(std::string url, std::string body) {
  return Request{"POST", std::move(url), std::move(body), "application/json"};
}

json Records(const NodePeer& peer) {
  auto text = testpeer::RawGet(peer.port(), "/_requests");
  return text.empty() ? json::array() : json::parse(text);
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testpeer::NodeAvailable()) return;
    backend_ = new NodePeer({testpeer::PeerScript("backend.mjs")});
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    if (!backend_ || !backend_->ok()) GTEST_SKIP() << "node is not available";
    testpeer::RawGet(backend_->port(), "/_reset");
  }
  static std::string Url(const std::string& path) { return backend_->base() + path; }

  static inline NodePeer* backend_ = nullptr;
  Client client_;
};

TEST_F(ClientTest, SendsGetAndPostAsWritten) {
  Response get = Fetch(client_, Get(Url("/json")));
  ASSERT_FALSE(get.error) << *get.error;
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(json::parse(get.body)["method"], "GET");

  Response post = Fetch(client_, Post(Url("/json"), "{\"x\":\"\xc3\xa9\"}"));
  ASSERT_FALSE(post.error) << *post.error;
  Response empty = Fetch(client_, Post(Url("/json"), ""));
  ASSERT_FALSE(empty.error) << *empty.error;

  json r = Records(*backend_);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["method"], "GET");
  EXPECT_EQ(r[0]["body"], "");
  EXPECT_FALSE(r[0]["headers"].contains("content-length"));
  EXPECT_FALSE(r[0]["headers"].contains("content-type"));
  EXPECT_FALSE(r[0]["headers"].contains("accept"));
  EXPECT_EQ(r[0]["headers"]["accept-encoding"], "gzip");
  EXPECT_EQ(r[0]["headers"]["user-agent"], Options{}.userAgent);
  EXPECT_EQ(r[1]["method"], "POST");
  EXPECT_EQ(r[1]["body"], "{\"x\":\"\xc3\xa9\"}");
  EXPECT_EQ(r[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(r[1]["headers"]["content-length"], "10");
  EXPECT_FALSE(r[1]["headers"].contains("expect"));
  EXPECT_EQ(r[2]["method"], "POST");
  EXPECT_EQ(r[2]["headers"]["content-length"], "0");
  EXPECT_EQ(r[2]["headers"]["content-type"], "application/json");
}

TEST_F(ClientTest, SendsThePathAsWrittenWithSpacesEscaped) {
  ASSERT_FALSE(Fetch(client_, Get(Url("//double/../dots?q=a b"))).error);
  ASSERT_FALSE(Fetch(client_, Get(Url("/caf\xc3\xa9#fragment"))).error);
  json r = Records(*backend_);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["url"], "//double/../dots?q=a%20b");
  EXPECT_EQ(r[1]["url"], "/caf%C3%A9");
}

TEST_F(ClientTest, AnswersOfAnyStatusAndCutBodiesAreResponses) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/status/500", 500, "{\"status\":500}"},
      {"/status/404", 404, "{\"status\":404}"},
      {"/partial", 200, "{\"partial\":true}"},  // 100 bytes announced, 16 arrive
      {"/empty", 200, ""},
      {"/gzip", 200, "{\"gzipped\":true,\"acceptEncoding\":\"gzip\"}"},
      {"/nolocation", 302, "{\"nolocation\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response r = Fetch(client_, Get(Url(c.path)));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(ClientTest, ErrorTextsNameOperationUrlAndCause) {
  const int closed = testpeer::ClosedPort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed);
  struct Case {
    Request request;
    std::string error;
  };
  const Case cases[] = {
      {Get(refused + "/abc"),
       "Get \"" + refused + "/abc\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {Post(refused + "/abc", "{}"),
       "Post \"" + refused + "/abc\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {Get("http://user:secret@127.0.0.1:" + std::to_string(closed) + "/p"),
       "Get \"http://user:***@127.0.0.1:" + std::to_string(closed) +
           "/p\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {Get(Url("/close")), "Get \"" + Url("/close") + "\": EOF"},
      // A port past 65535 is refused, not taken modulo 65536 (which would reach the backend).
      {Get("http://127.0.0.1:" + std::to_string(backend_->port() + 65536) + "/wrapped"),
       "Get \"http://127.0.0.1:" + std::to_string(backend_->port() + 65536) +
           "/wrapped\": dial tcp: address " + std::to_string(backend_->port() + 65536) + ": invalid port"},
      // An answer head that cannot be read names why.
      {Get(Url("/raw/status-line")), "Get \"" + Url("/raw/status-line") + "\": Invalid status line"},
      {Get(Url("/raw/http2")), "Get \"" + Url("/raw/http2") + "\": Invalid status line"},
      {Post(Url("/raw/minus-length"), "{}"), "Post \"" + Url("/raw/minus-length") + "\": Invalid Content-Length value"},
      {Get(Url("/raw/plus-length")), "Get \"" + Url("/raw/plus-length") + "\": Invalid Content-Length value"},
      {Get(Url("/a\nb")), "parse \"" + Url("/a\\nb") + "\": net/url: invalid control character in URL"},
      {Get("::8443/x"), "parse \"::8443/x\": missing protocol scheme"},
      {Get("ftp://127.0.0.1/x"), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {Get("http:///x"), "Get \"http:///x\": http: no Host in request URL"},
      {Get("http://no-such-host.invalid/x"),
       "Get \"http://no-such-host.invalid/x\": dial tcp: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    Response r = Fetch(client_, c.request);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, c.error);
    EXPECT_EQ(r.body, "");
  }
  // Nothing with a control character reached the backend.
  for (const auto& rec : Records(*backend_)) EXPECT_TRUE(rec["url"] == "/close" || rec["url"].get<std::string>().rfind("/raw/", 0) == 0) << rec["url"];
}

TEST_F(ClientTest, FollowsNineRedirectsAndStopsAtTheTenth) {
  Response nine = Fetch(client_, Get(Url("/redirect/9")));
  ASSERT_FALSE(nine.error) << *nine.error;
  EXPECT_EQ(nine.body, "{\"redirected\":true}");
  json r = Records(*backend_);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_FALSE(r[0]["headers"].contains("referer"));
  EXPECT_EQ(r[1]["headers"]["referer"], Url("/redirect/9"));

  testpeer::RawGet(backend_->port(), "/_reset");
  Response ten = Fetch(client_, Post(Url("/redirect/10"), "{}"));
  ASSERT_TRUE(ten.error);
  EXPECT_EQ(*ten.error, "Post \"/redirect/0\": stopped after 10 redirects");
  EXPECT_EQ(Records(*backend_).size(), 10u);
}

TEST_F(ClientTest, RedirectMethodAndBodyByStatus) {
  struct Case {
    int code;
    std::string method;
    std::string body;
  };
  const Case cases[] = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{\"k\":1}"}, {308, "POST", "{\"k\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    testpeer::RawGet(backend_->port(), "/_reset");
    std::string first = Url("/code/" + std::to_string(c.code) + "?to=/target");
    Response r = Fetch(client_, Post(first, "{\"k\":1}"));
    ASSERT_FALSE(r.error) << *r.error;
    json rec = Records(*backend_);
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1]["url"], "/target");
    EXPECT_EQ(rec[1]["method"], c.method);
    EXPECT_EQ(rec[1]["body"], c.body);
    EXPECT_EQ(rec[1]["headers"]["referer"], first);
    EXPECT_EQ(rec[1]["headers"].contains("content-length"), c.method == "POST");
    EXPECT_EQ(json::parse(r.body)["method"], c.method);
  }
}

// The loop keeps its easy handles from one request to the next: what one request set (a body, a
// Referer, another method) must not reach the one after it.
TEST_F(ClientTest, AKeptEasyHandleCarriesNothingOver) {
  struct Step {
    Request request;
    std::string method;  // as the backend saw the last request of the call
    std::string body;
    bool referer;
    bool contentType;
  };
  const Step steps[] = {
      {Post(Url("/code/307?to=/json"), "{\"k\":1}"), "POST", "{\"k\":1}", true, true},
      {Get(Url("/json")), "GET", "", false, false},
      {Request{"PUT", Url("/json"), "", ""}, "PUT", "", false, false},
      {Post(Url("/json"), "[]"), "POST", "[]", false, true},
      {Get(Url("/code/302?to=/json")), "GET", "", true, false},
      {Get(Url("/json")), "GET", "", false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request.method + " " + step.request.url);
    testpeer::RawGet(backend_->port(), "/_reset");
    Response r = Fetch(client_, step.request);
    ASSERT_FALSE(r.error) << *r.error;
    json rec = Records(*backend_);
    ASSERT_FALSE(rec.empty());
    const json& last = rec.back();
    EXPECT_EQ(last["method"], step.method);
    EXPECT_EQ(last["body"], step.body);
    EXPECT_EQ(last["headers"].contains("referer"), step.referer);
    EXPECT_EQ(last["headers"].contains("content-type"), step.contentType);
    EXPECT_EQ(last["headers"].contains("content-length"), step.method == "POST");
    EXPECT_EQ(last["headers"]["user-agent"], Options{}.userAgent);
    EXPECT_EQ(last["headers"]["accept-encoding"], "gzip");
  }
}

TEST_F(ClientTest, RedirectToAnUnreachableUrlNamesThatUrl) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testpeer::ClosedPort()) + "/gone";
  Response r = Fetch(client_, Get(Url("/code/302?to=" + dead)));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("Get \"" + dead + "\": dial tcp ", 0), 0u) << *r.error;
}

TEST_F(ClientTest, CompletesOnTheCallersExecutor) {
  // Two loop threads with an io_context each; every completion must resume on its own thread.
  asio::io_context a, b;
  std::atomic<int> wrongThread{0}, done{0};
  auto spawn = [&](asio::io_context& io) {
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto before = std::this_thread::get_id();
            Response r = co_await client_.Do(Get(Url("/json")), asio::use_awaitable);
            if (std::this_thread::get_id() != before || r.error) ++wrongThread;
            ++done;
          },
          asio::detached);
    }
  };
  spawn(a);
  spawn(b);
  // Each loop runs until all are answered (connections left for reuse keep a timer).
  auto run = [&](asio::io_context& io) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done < 40 && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(100));
  };
  std::thread ta([&] { run(a); });
  std::thread tb([&] { run(b); });
  ta.join();
  tb.join();
  EXPECT_EQ(done, 40);
  EXPECT_EQ(wrongThread, 0);
}

TEST_F(ClientTest, HeldRequestsDoNotHoldOthers) {
  NodePeer hang({testpeer::PeerScript("backend.mjs")});
  ASSERT_TRUE(hang.ok());
  asio::io_context& io = TestLoop::Get();
  constexpr int kHeld = 1000;
  std::atomic<int> heldDone{0};
  for (int i = 0; i < kHeld; ++i) {
    client_.Do(Get(hang.base() + "/hang"), asio::bind_executor(io, [&](Response) { ++heldDone; }));
  }
  // The backend records each request once it has read it.
  Eventually([&] { return Records(hang).size() == static_cast<size_t>(kHeld); });
  ASSERT_EQ(Records(hang).size(), static_cast<size_t>(kHeld));
  // While a thousand requests wait for answers, others are answered.
  for (int i = 0; i < 5; ++i) {
    Response r = Fetch(client_, Get(Url("/json")));
    ASSERT_FALSE(r.error) << *r.error;
  }
  EXPECT_EQ(heldDone, 0);
  hang.Stop();  // the held requests now fail with the broken connections
  Eventually([&] { return heldDone == kHeld; });
  EXPECT_EQ(heldDone, kHeld);
}

TEST_F(ClientTest, IdleConnectionsAreLimitedPerHostAndClosedWhenIdleTooLong) {
  Options o;
  o.idleTimeout = std::chrono::milliseconds(1500);
  Client client(o);
  // Eight requests at once need eight connections.
  asio::io_context& io = TestLoop::Get();
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    client.Do(Get(Url("/slow/300")), asio::bind_executor(io, [&](Response r) { ok += !r.error; }));
  }
  Eventually([&] { return ok == 8; });
  ASSERT_EQ(ok, 8);
  // The surplus is closed once it has stayed unused for the grace time.
  // The backend counts the connection that asks, too.
  auto open = [&] { return json::parse(testpeer::RawGet(backend_->port(), "/_stats"))["open"].get<int>() - 1; };
  auto waitFor = [&](int want) {
    for (int i = 0; i < 50 && open() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return open();
  };
  EXPECT_EQ(waitFor(2), 2);  // six closed at once, two kept for reuse
  // A kept connection is reused: no new connection for the next request.
  ASSERT_FALSE(Fetch(client, Get(Url("/json"))).error);
  EXPECT_EQ(open(), 2);
  EXPECT_EQ(waitFor(0), 0);  // and closed after the idle time-out
  ASSERT_FALSE(Fetch(client, Get(Url("/json"))).error);  // a closed one is not reused
}

// ---- TLS, HTTP/2 and proxies: peers and environment of their own ----

using testpeer::ScopedEnv;

TEST(ClientTls, VerifiesAgainstSslCertFileAndSpeaksHttp2) {
  if (!testpeer::NodeAvailable()) GTEST_SKIP() << "node is not available";
  auto dir = std::filesystem::temp_directory_path() / ("relay-ca-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path p;
    ~RemoveDir() { std::filesystem::remove_all(p); }
  } removeDir{dir};
  std::string d = dir.string();
  std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=relay-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext >/dev/null 2>&1 && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
      "-subj /CN=other-ca >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl failed";
  NodePeer tls({testpeer::PeerScript("backend.mjs"), "--tls", d + "/server.pem", d + "/server.key"});
  ASSERT_TRUE(tls.ok());
  std::string url = "https://localhost:" + std::to_string(tls.port()) + "/json";

  {
    ScopedEnv caFile("SSL_CERT_FILE", d + "/ca.pem");
    Client client;
    Response r = Fetch(client, Post(url, "{\"a\":1}"));
    ASSERT_FALSE(r.error) << *r.error;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["httpVersion"], "2.0");
    EXPECT_EQ(body["method"], "POST");
    Response gz = Fetch(client, Get("https://127.0.0.1:" + std::to_string(tls.port()) + "/gzip"));
    ASSERT_FALSE(gz.error) << *gz.error;
    EXPECT_EQ(json::parse(gz.body)["gzipped"], true);
  }
  {
    ScopedEnv caDir("SSL_CERT_DIR", d);                   // not hashed: the test CA is not found there
    ScopedEnv caFile("SSL_CERT_FILE", d + "/other.pem");  // a CA that did not sign the server
    Client client;
    Response r = Fetch(client, Get(url));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind("Get \"" + url + "\": tls: ", 0), 0u) << *r.error;
  }
}

TEST(ClientTls, HandshakeThatNeverEndsIsLimited) {
  // A listening socket that nobody serves: TCP connects, the TLS handshake gets no answer.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";

  Options o;
  o.tlsHandshakeTimeout = std::chrono::milliseconds(500);
  Client client(o);
  auto start = std::chrono::steady_clock::now();
  Response r = Fetch(client, Get(url));
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Get \"" + url + "\": net/http: TLS handshake timeout");
  EXPECT_LT(took, std::chrono::seconds(20));  // the handshake limit, not the connection's 30 s
}

TEST(ClientProxy, LoopbackDirectOtherHostsThroughTheProxy) {
  if (!testpeer::NodeAvailable()) GTEST_SKIP() << "node is not available";
  NodePeer backend({testpeer::PeerScript("backend.mjs")});
  NodePeer proxy({testpeer::PeerScript("proxy.mjs")});
  ASSERT_TRUE(backend.ok() && proxy.ok());
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv httpProxy("HTTP_PROXY", proxyUrl);
  ScopedEnv noProxy("NO_PROXY", "skip.example");
  Client client;

  Response direct = Fetch(client, Get(backend.base() + "/json"));
  ASSERT_FALSE(direct.error) << *direct.error;
  Response viaLocalhost = Fetch(client, Get("http://localhost:" + std::to_string(backend.port()) + "/json"));
  ASSERT_FALSE(viaLocalhost.error) << *viaLocalhost.error;
  EXPECT_EQ(Records(backend).size(), 2u);

  Response remote = Fetch(client, Post("http://backend.example:8443/ctl", "{\"p\":1}"));
  ASSERT_FALSE(remote.error) << *remote.error;
  json rec = Records(proxy);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["method"], "POST");
  EXPECT_EQ(rec[0]["url"], "http://backend.example:8443/ctl");  // absolute form
  EXPECT_EQ(rec[0]["body"], "{\"p\":1}");

  Response exempt = Fetch(client, Get("http://skip.example/x"));
  ASSERT_TRUE(exempt.error);  // tried directly, and the name does not resolve
  EXPECT_EQ(Records(proxy).size(), 1u);
}

TEST(ClientProxy, UnreachableProxyIsNamedInTheError) {
  int closed = testpeer::ClosedPort();
  ScopedEnv httpProxy("http_proxy", "127.0.0.1:" + std::to_string(closed));
  Client client;
  Response r = Fetch(client, Get("http://backend.example/x"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Get \"http://backend.example/x\": proxyconnect tcp: dial tcp 127.0.0.1:" +
                          std::to_string(closed) + ": connect: connection refused");
}

}  // namespace
}  // namespace platform::httpclient

namespace platform::httpclient {
namespace {

// A reply body past the bound ends the call with an error naming the URL that sent it, whether it
// came as is, gzip-encoded (counted decoded), without end, after a redirect or through a proxy.
TEST(ClientBodyBound, BodiesPastTheBoundFailTheCall) {
  if (!testpeer::NodeAvailable()) GTEST_SKIP() << "node is not available";
  NodePeer backend({testpeer::PeerScript("backend.mjs")});
  NodePeer proxy({testpeer::PeerScript("proxy.mjs")});
  ASSERT_TRUE(backend.ok() && proxy.ok());
  ScopedEnv httpProxy("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  constexpr std::size_t kBound = 1u << 20;
  Options o;
  o.maxBody = kBound;
  Client client(o);
  const std::string big = backend.base() + "/big/" + std::to_string(kBound + 1);
  struct Case {
    std::string url;
    std::string failingUrl;  // empty: the call succeeds with a body of the bound's size
  };
  const Case cases[] = {
      {backend.base() + "/big/" + std::to_string(kBound), ""},
      {big, big},
      {backend.base() + "/gzipbomb/" + std::to_string(64u << 20), backend.base() + "/gzipbomb/67108864"},
      {backend.base() + "/endless", backend.base() + "/endless"},
      {backend.base() + "/code/302?to=" + big, big},
      {"http://backend.example/endless", "http://backend.example/endless"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Response r = Fetch(client, Get(c.url));
    if (c.failingUrl.empty()) {
      ASSERT_FALSE(r.error) << *r.error;
      EXPECT_EQ(r.body.size(), kBound);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(*r.error, "Get \"" + c.failingUrl + "\": reply body larger than 1 MiB");
      EXPECT_TRUE(r.body.empty());
    }
  }
  // The client goes on serving.
  EXPECT_FALSE(Fetch(client, Get(backend.base() + "/json")).error);
}

}  // namespace
}  // namespace platform::httpclient
