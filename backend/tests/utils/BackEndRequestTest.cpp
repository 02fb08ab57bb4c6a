// BackEndRequest against a real recording backend and a forward proxy (Node peers on loopback).
#include "platform/console/Console.hpp"
#include "utils/BackEndRequest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>
#include <nlohmann/json.hpp>

#include "../platform_httpclient/NodePeer.hpp"

namespace {
namespace asio = boost::asio;
using nlohmann::json;
using testpeer::NodePeer;

// What one relay leaves behind. An error is either the relay's own or the helper's "test: no
// completion", which equals none of the texts the tests expect, so a hang shows up as a failed
// check.
struct Outcome {
  json reply;  // the reply's written object, null when there is none
  platform::Error error;
  std::string out;  // standard output during the call
};

// The written object as it stands before the merge sets a member: the reply as the page will see it.
json Written(const std::optional<platform::json::WrittenObject>& object) {
  // Each member is a slice of object->text from spanBegin to spanEnd, covering its key and value,
  // so the slices are joined by commas inside new braces. An object without members gives "{}",
  // which stays distinct from the null of an absent object.
  if (!object) return json();
  std::string text = "{";
  for (const auto& m : object->members) {
    // A size of 1 means that only the opening brace is there, so the first member gets no comma.
    if (text.size() > 1) text += ',';
    text.append(object->text, m.spanBegin, m.spanEnd - m.spanBegin);
  }
  return json::parse(text + "}");
}

// The reply text on the "BackEndRequest Response" line, as JSON.
json PrintedReply(const std::string& out) {
  // On a mismatch the result is a JSON string holding the output. It can't equal an object reply,
  // so the caller's comparison fails and shows what was printed.
  const std::string prefix = "BackEndRequest Response from back...  ";
  if (!out.starts_with(prefix) || !out.ends_with("\n")) return "not printed: " + out;
  // The extra 1 drops the final newline that the check above has established.
  return json::parse(out.substr(prefix.size(), out.size() - prefix.size() - 1));
}

Outcome Relay(std::string faceUrl, std::string facePort, std::string controller, std::string method, std::string data) {
  asio::io_context io;
  testing::internal::CaptureStdout();
  std::optional<std::pair<utils::BackEndReply, platform::Error>> result;
  utils::BackEndRequest(faceUrl, facePort, controller, method, data,
                        asio::bind_executor(io, [&](utils::BackEndReply reply, platform::Error error) {
                          result.emplace(std::move(reply), std::move(error));
                        }));
  // The loop is run until the relay is done: the connection it leaves for reuse keeps a timer.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!result && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(100));
  Outcome o;
  if (result) {
    auto& [reply, error] = *result;
    o.reply = Written(reply.object);
    o.error = std::move(error);
  } else {
    o.error = "test: no completion";
  }
  platform::console::Drain();  // the lines go out on the console writer's thread
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// Both peers are started once and shared by the tests of the suite, so what they have recorded
// carries over from test to test unless it is reset.
class BackEndRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointers stay null here, which SetUp turns into a skip of each test.
    if (!testpeer::NodeAvailable()) return;
    backend_ = new NodePeer({testpeer::PeerScript("backend.mjs")});
    proxy_ = new NodePeer({testpeer::PeerScript("proxy.mjs")});
    // Read by the process's client when it is made, at the first relay.
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy_->port())).c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("HTTP_PROXY");
    delete backend_;
    delete proxy_;
    backend_ = proxy_ = nullptr;
  }
  void SetUp() override {
    // The two pointers are set together, so testing backend_ for null covers proxy_ as well.
    if (!backend_ || !backend_->ok() || !proxy_->ok()) GTEST_SKIP() << "node is not available";
    // Only the backend is reset. The proxy's count in ProxyForRemoteHostsOnly relies on the other
    // tests using loopback addresses, which bypass it.
    testpeer::RawGet(backend_->port(), "/_reset");
  }
  static std::string FaceUrl() { return "http://127.0.0.1"; }
  // The colon belongs to the port argument: the relay joins address, port, "/" and controller as
  // they are.
  static std::string FacePort() { return ":" + std::to_string(backend_->port()); }
  static json Records(const NodePeer& p) { return json::parse(testpeer::RawGet(p.port(), "/_requests")); }

  static inline NodePeer* backend_ = nullptr;
  static inline NodePeer* proxy_ = nullptr;
};

// Methods are matched by case and without trimming. A rejected one yields neither reply, error nor
// output, so the backend's record is what proves that nothing was sent.
TEST_F(BackEndRequestTest, OnlyExactGetAndPostSendAnything) {
  for (const char* method : {"GET", "Post", "POST", "", "get ", " post", "put"}) {
    SCOPED_TRACE(method);
    Outcome o = Relay(FaceUrl(), FacePort(), "json", method, "{\"a\":1}");
    EXPECT_EQ(o.reply, json());
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(Records(*backend_).size(), 0u);
}

TEST_F(BackEndRequestTest, RelaysAndTestsTheAnswer) {
  struct Case {
    std::string controller, method, data;
    std::string reply;  // the backend's reply text; empty when an error is expected
    std::string error;
    bool printed;  // the "BackEndRequest Response" line
  };
  // A 500 status is no error, and null is accepted like an object, while an array is refused as
  // "not json" although it is valid JSON. Post prints the reply text untouched, blanks and line
  // breaks included; get prints nothing, and neither does a refused reply.
  const Case cases[] = {
      {"status/500", "get", "", "{\"status\":500}", "", false},
      {"status/500", "post", "{}", "{\"status\":500}", "", true},
      {"null", "get", "", " \t null \r\n", "", false},
      {"null", "post", "", " \t null \r\n", "", true},
      {"multiline", "post", "{}", "{\n  \"a\": 1\n}", "", true},
      {"gzip", "get", "", "{\"gzipped\":true,\"acceptEncoding\":\"gzip\"}", "", false},
      {"partial", "get", "", "{\"partial\":true}", "", false},
      {"array", "get", "", "", "method Get - not json", false},
      {"empty", "get", "", "", "method Get - not json", false},
      {"array", "post", "{}", "", "method Post - not json", false},
      {"empty", "post", "{}", "", "method Post - not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.controller);
    Outcome o = Relay(FaceUrl(), FacePort(), c.controller, c.method, c.data);
    EXPECT_EQ(o.reply, c.reply.empty() ? json() : json::parse(c.reply));
    if (c.error.empty()) {
      EXPECT_FALSE(o.error) << *o.error;
    } else {
      // ASSERT leaves the test before the next line dereferences an empty error.
      ASSERT_TRUE(o.error);
      EXPECT_EQ(*o.error, c.error);
    }
    EXPECT_EQ(o.out, c.printed ? "BackEndRequest Response from back...  " + c.reply + "\n" : "");
  }
}

TEST_F(BackEndRequestTest, SendsWhatTheMethodSays) {
  Outcome get = Relay(FaceUrl(), FacePort(), "json", "get", "{\"ignored\":true}");
  ASSERT_FALSE(get.error) << *get.error;
  EXPECT_EQ(get.reply["method"], "GET");
  EXPECT_EQ(get.out, "");
  Outcome post = Relay(FaceUrl(), FacePort(), "json", "post", "");
  ASSERT_FALSE(post.error) << *post.error;
  EXPECT_EQ(PrintedReply(post.out), post.reply);
  // The leading slash is kept, which gives "//json" in the record below.
  Outcome slash = Relay(FaceUrl(), FacePort(), "/json", "post", "{\"d\":[1,2]}");
  ASSERT_FALSE(slash.error) << *slash.error;

  // The records stand in the order of the relays: get, empty post, post with a body.
  json r = Records(*backend_);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["method"], "GET");
  EXPECT_EQ(r[0]["url"], "/json");
  EXPECT_EQ(r[0]["body"], "");
  EXPECT_FALSE(r[0]["headers"].contains("content-length"));
  EXPECT_EQ(r[1]["method"], "POST");
  EXPECT_EQ(r[1]["body"], "");
  EXPECT_EQ(r[1]["headers"]["content-length"], "0");
  EXPECT_EQ(r[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(r[2]["url"], "//json");  // nothing between port, "/" and controller
  EXPECT_EQ(r[2]["body"], "{\"d\":[1,2]}");
  // {"d":[1,2]} is 11 bytes long.
  EXPECT_EQ(r[2]["headers"]["content-length"], "11");
}

TEST_F(BackEndRequestTest, FailuresWithoutAnswerArePrintedAndReturned) {
  const std::string closedPort = ":" + std::to_string(testpeer::ClosedPort());
  const std::string refusedUrl = "http://127.0.0.1" + closedPort + "/abc";
  struct Case {
    std::string faceUrl, facePort, controller, method;
    std::string error;
  };
  // From redirect/10 the tenth hop would lead to /redirect/0, and it is refused. The control
  // character's literal is split in two because "\x01b" would be read as one longer hex escape.
  // That URL fails while being parsed, so its message starts with "parse" instead of the method.
  const Case cases[] = {
      {FaceUrl(), closedPort, "abc", "get",
       "Get \"" + refusedUrl + "\": dial tcp 127.0.0.1" + closedPort + ": connect: connection refused"},
      {FaceUrl(), closedPort, "abc", "post",
       "Post \"" + refusedUrl + "\": dial tcp 127.0.0.1" + closedPort + ": connect: connection refused"},
      {FaceUrl(), FacePort(), "redirect/10", "get", "Get \"/redirect/0\": stopped after 10 redirects"},
      {FaceUrl(), FacePort(), "close", "post", "Post \"" + FaceUrl() + FacePort() + "/close\": EOF"},
      {FaceUrl(), FacePort(),
       "a\x01"
       "b",
       "get", "parse \"" + FaceUrl() + FacePort() + "/a\\x01b\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    Outcome o = Relay(c.faceUrl, c.facePort, c.controller, c.method, "{}");
    EXPECT_EQ(o.reply, json());
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, c.error);
    EXPECT_EQ(o.out, "Error response from back...  " + c.error + "\n");
  }
}

TEST_F(BackEndRequestTest, FollowsRedirects) {
  // Nine hops stay below the limit of ten that the failure test runs into.
  Outcome nine = Relay(FaceUrl(), FacePort(), "redirect/9", "get", "");
  ASSERT_FALSE(nine.error) << *nine.error;
  EXPECT_EQ(nine.reply, json::parse("{\"redirected\":true}"));

  // Clears the requests of the redirect chain, so that the two counted below are the post and its
  // follow-up.
  testpeer::RawGet(backend_->port(), "/_reset");
  // After a 302 the post is repeated as a GET without body or length, yet the reply is still
  // printed, as for a post.
  Outcome moved = Relay(FaceUrl(), FacePort(), "code/302?to=/json", "post", "{\"x\":1}");
  ASSERT_FALSE(moved.error) << *moved.error;
  EXPECT_EQ(moved.reply["method"], "GET");
  EXPECT_EQ(PrintedReply(moved.out), moved.reply);
  json r = Records(*backend_);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["method"], "GET");
  EXPECT_EQ(r[1]["body"], "");
  EXPECT_FALSE(r[1]["headers"].contains("content-length"));
}

TEST_F(BackEndRequestTest, ProxyForRemoteHostsOnly) {
  Outcome remote = Relay("http://backend.example", ":8443", "ctl", "post", "{\"p\":1}");
  ASSERT_FALSE(remote.error) << *remote.error;
  EXPECT_EQ(remote.reply["url"], "http://backend.example:8443/ctl");
  json seen = Records(*proxy_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["url"], "http://backend.example:8443/ctl");  // absolute form
  EXPECT_EQ(seen[0]["body"], "{\"p\":1}");

  ASSERT_FALSE(Relay("http://localhost", FacePort(), "json", "get", "").error);
  ASSERT_FALSE(Relay(FaceUrl(), FacePort(), "json", "get", "").error);
  EXPECT_EQ(Records(*proxy_).size(), 1u);
  EXPECT_EQ(Records(*backend_).size(), 2u);
}

}  // namespace
