// Plain http reaches the backend either over the loop's own HTTP/1.1 connections or through
// libcurl. Each case runs both ways against one recording backend, and what the backend received
// (byte for byte, and on which connection) and what the caller got must be the same.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <algorithm>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "Fetch.hpp"
#include "NodePeer.hpp"
#include "RecordingBackend.hpp"
#include "ScopedEnv.hpp"
#include "platform/MemoryBudget.hpp"
#include "platform/httpclient/Client.hpp"
#include "support/Compress.hpp"

namespace platform::httpclient {
namespace {
namespace asio = boost::asio;
using testpeer::RecordingBackend;
using testpeer::Reply;

constexpr std::size_t kBound = 64 * 1024;

using testsupport::Gzip;

std::string Answer(int status, const std::string& body, const std::string& fields = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Chunked(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    out += size + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The answers, by path.
Reply Script(const std::string& target) {
  const std::string json = "{\"ok\":true}";
  std::smatch m;
  if (target == "/json" || target.rfind("/json?", 0) == 0) return {{Answer(200, json)}};
  if (target == "/stray") {
    return {{Answer(200, json), "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"}};  // then idle
  }
  if (target == "/stale") return {{Answer(200, json)}, {}, Reply::Close};  // closed, though kept-alive
  if (target == "/stale-reset") return {{Answer(200, json)}, {}, Reply::Reset};  // reset, though kept-alive
  if (target == "/close") return {{Answer(200, json, "Connection: close\r\n")}, {}, Reply::Close};
  if (target == "/slow") return {{Answer(200, json)}, std::chrono::milliseconds(200)};
  if (target == "/status500") return {{Answer(500, "{\"status\":500}")}};
  if (target == "/204") return {{"HTTP/1.1 204 No Content\r\n\r\n"}};
  if (target == "/interim") return {{"HTTP/1.1 100 Continue\r\n\r\n", Answer(200, json)}};
  if (target == "/chunked") {
    return {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Chunked({"{\"a\":", "[1,2]"}), ""}};
  }
  if (target == "/chunked-split") {
    std::string body = Chunked({"{\"b\":", "\"", std::string(3000, 'x'), "\"}"});
    return {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body.substr(0, 7), body.substr(7, 1500),
             body.substr(1507)}};
  }
  if (target == "/gzip") return {{Answer(200, Gzip("{\"gzipped\":true}"), "Content-Encoding: gzip\r\n")}};
  if (target == "/gzip-chunked") {
    std::string gz = Gzip("{\"big\":\"" + std::string(20000, 'y') + "\"}");
    return {{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunked({gz.substr(0, 10), gz.substr(10)})}};
  }
  if (target == "/until-close") return {{"HTTP/1.1 200 OK\r\n\r\n{\"until\":", "\"close\"}"}, {}, Reply::Close};
  if (target == "/big") return {{Answer(200, std::string(kBound + 1, ' '))}};
  if (target == "/bound") return {{Answer(200, std::string(kBound, ' '))}};
  if (target == "/big-chunked") {
    return {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunked({std::string(kBound / 2, ' '), std::string(kBound / 2 + 1, ' ')})}};
  }
  if (target == "/gzip-bomb") {
    return {{Answer(200, Gzip(std::string(4 * kBound, ' ')), "Content-Encoding: gzip\r\n")}};
  }
  if (target == "/cut") {
    return {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":true}"}, {}, Reply::Close};
  }
  if (target == "/reset-body") {
    return {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":true}"}, {}, Reply::Reset};
  }
  if (target == "/nothing") return {{}, {}, Reply::Close};
  if (target == "/reset-nothing") return {{}, {}, Reply::Reset};
  if (std::regex_match(target, m, std::regex("/code/(\\d+)\\?to=(.*)"))) {
    return {{Answer(std::stoi(m[1]), "{}", "Location: " + m[2].str() + "\r\n")}};
  }
  if (std::regex_match(target, m, std::regex("/redirect/(\\d+)"))) {
    int n = std::stoi(m[1]);
    if (n == 0) return {{Answer(200, "{\"redirected\":true}")}};
    return {{Answer(302, "", "Location: /redirect/" + std::to_string(n - 1) + "\r\n")}};
  }
  return {{Answer(404, "{\"unknown\":true}")}};
}

using testpeer::ScopedEnv;

Request Get(std::string url) { return Request{"GET", std::move(url), "", ""}; }
Request Post(std::string url, std::string body) {
  return Request{"POST", std::move(url), std::move(body), "application/json"};
}

// A step of a case that sends nothing and lets the backend act on its own for a while.
const Request kPause{"PAUSE", "", "", ""};

struct Case {
  std::string name;
  std::vector<Request> requests;  // one after the other (kPause among them), or all at once
  bool atOnce = false;
  std::vector<std::string> expect;  // texts the outcome must hold (the same for both ways)
  bool proxyVariables = false;      // HTTP_PROXY set, NO_PROXY naming the backend
  // libcurl 7.88 reuses a kept connection that holds bytes no request asked for and reads them as
  // the next answer; the own path closes such a connection. Only the own path is held to `expect`.
  bool libcurlTakesStrayBytes = false;
};

// Local ports differ from run to run: they are left out of error texts.
std::string WithoutLocalPort(const std::string& error) {
  return std::regex_replace(error, std::regex("127\\.0\\.0\\.1:\\d+->"), "127.0.0.1:L->");
}

std::string Outcome(RecordingBackend& backend, const Case& c, bool own) {
  std::optional<ScopedEnv> proxy, noProxy;
  if (c.proxyVariables) {
    proxy.emplace("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(testpeer::ClosedPort()));
    noProxy.emplace("NO_PROXY", "127.0.0.1");
  }
  backend.Take();
  backend.ResetCount();
  Options o;
  o.maxBody = kBound;
  o.ownHttp1 = own;
  std::string out;
  {
    Client client(o);
    std::vector<Response> responses(c.requests.size());
    if (c.atOnce) {
      std::atomic<std::size_t> done{0};
      std::promise<void> all;
      for (std::size_t i = 0; i < c.requests.size(); ++i) {
        client.Do(c.requests[i], asio::bind_executor(TestLoop::Get(), [&, i](Response r) {
                    responses[i] = std::move(r);
                    if (++done == c.requests.size()) all.set_value();
                  }));
      }
      all.get_future().wait_for(std::chrono::seconds(20));
      // The connections beyond the idle limit are closed once unused for the grace time.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      out += "open after the grace time: " + std::to_string(backend.Open()) + "\n";
    } else {
      for (std::size_t i = 0; i < c.requests.size(); ++i) {
        if (c.requests[i].method == kPause.method) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        responses[i] = Fetch(client, c.requests[i]);
      }
    }
    for (std::size_t i = 0; i < responses.size(); ++i) {
      if (c.requests[i].method == kPause.method) continue;
      const Response& r = responses[i];
      out += "status " + std::to_string(r.status) + " body " + r.body + " error " +
             WithoutLocalPort(r.error.value_or("none")) + "\n";
    }
  }
  std::vector<testpeer::Received> received = backend.Take();
  if (c.atOnce) {
    // Requests made at once reach the backend in any order: only their bytes and the number of
    // connections they came on are compared.
    std::set<int> connections;
    for (auto& rec : received) connections.insert(std::exchange(rec.connection, 0));
    std::sort(received.begin(), received.end(), [](const auto& x, const auto& y) { return x.bytes < y.bytes; });
    out += "connections: " + std::to_string(connections.size()) + "\n";
  }
  for (const auto& rec : received) {
    out += "on connection " + std::to_string(rec.connection) + ":\n" + rec.bytes + "\n";
  }
  // The client's end closes its connections: wait for that, so that the next run starts clean.
  for (int i = 0; i < 100 && backend.Open() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return out;
}

TEST(TwoPaths, BackendAndCallerCannotTellThemApart) {
  RecordingBackend backend(Script);
  const std::string b = backend.base();
  const std::string refused = "http://127.0.0.1:" + std::to_string(testpeer::ClosedPort()) + "/x";
  std::vector<Case> cases = {
      {"get and post", {Get(b + "/json"), Post(b + "/json", "{\"k\":\"\xc3\xa9\"}"), Post(b + "/json", "")},
       false, {"Content-Length: 0\r\n", "User-Agent: "}},
      {"query and fragment", {Get(b + "/json?q=a b#frag"), Get(b + "//json")}, false, {"/json?q=a%20b HTTP"}},
      {"status 500", {Get(b + "/status500")}, false, {"status 500"}},
      {"no body, interim answer", {Get(b + "/204"), Get(b + "/interim"), Get(b + "/json")}, false, {"status 204"}},
      {"chunked", {Get(b + "/chunked"), Get(b + "/chunked-split"), Get(b + "/json")}, false, {"[1,2]"}},
      {"gzip", {Get(b + "/gzip"), Get(b + "/gzip-chunked"), Post(b + "/gzip", "{}")}, false,
       {"{\"gzipped\":true}", "Accept-Encoding: gzip"}},
      {"body to the connection's end", {Get(b + "/until-close"), Get(b + "/json")}, false,
       {"{\"until\":\"close\"}", "on connection 1"}},
      {"reply past the bound", {Get(b + "/bound"), Get(b + "/big"), Get(b + "/big-chunked"), Get(b + "/gzip-bomb")},
       false, {"reply body larger than 65536 bytes"}},
      {"body cut short", {Get(b + "/cut"), Get(b + "/reset-body"), Get(b + "/json")}, false,
       {"body {\"partial\":true} error none"}},
      {"no answer", {Get(b + "/nothing"), Get(b + "/reset-nothing")}, false, {"\": EOF"}},
      {"refused connection", {Get(refused), Post(refused, "{}")}, false, {"connect: connection refused"}},
      {"slow backend", {Get(b + "/slow"), Get(b + "/json")}, false, {"on connection 0:\nGET /json"}},
      {"keep-alive reuse", {Get(b + "/json"), Post(b + "/json", "{}"), Get(b + "/close"), Get(b + "/json")},
       false, {"on connection 1:\nGET /json"}},
      {"a kept connection found closed", {Get(b + "/stale"), Get(b + "/json"), Post(b + "/stale", "{}"),
                                          Post(b + "/json", "{\"again\":1}")},
       false, {"on connection 2:\nPOST /json"}},
      // The reset comes with the answer: the kept connection is found dead when the next request
      // is written, and that request goes out again on a new connection.
      {"a kept connection found reset", {Get(b + "/stale-reset"), Get(b + "/json"), Post(b + "/stale-reset", "{}"),
                                         Post(b + "/json", "{\"again\":1}")},
       false, {"on connection 2:\nPOST /json"}},
      {"stray bytes on a kept connection", {Get(b + "/stray"), kPause, Get(b + "/json")}, false,
       {"on connection 1:\nGET /json", "status 200 body {\"ok\":true} error none\nstatus 200"}, false, true},
      {"idle limit", std::vector<Request>(5, Get(b + "/slow")), true, {"open after the grace time: 2", "connections: 5"}},
      {"proxy variables that exclude the backend", {Get(b + "/json"), Post(b + "/json", "{}")}, false, {}, true},
      {"redirects to another host name", {Get(b + "/code/302?to=http://localhost:" + std::to_string(backend.port()) +
                                             "/json")},
       false, {"Host: localhost:"}},
      {"nine redirects, then ten", {Get(b + "/redirect/9"), Post(b + "/redirect/10", "{}")}, false,
       {"stopped after 10 redirects", "{\"redirected\":true}"}},
  };
  for (int code : {301, 302, 303, 307, 308}) {
    cases.push_back(Case{"redirect " + std::to_string(code),
                         {Post(b + "/code/" + std::to_string(code) + "?to=/json", "{\"k\":1}"),
                          Get(b + "/code/" + std::to_string(code) + "?to=/json%3Fx=1")},
                         false,
                         {"Referer: " + b + "/code/"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string own = Outcome(backend, c, true);
    const std::string curl = Outcome(backend, c, false);
    if (!c.libcurlTakesStrayBytes) {
      EXPECT_EQ(own, curl);
    }
    for (const auto& e : c.expect) EXPECT_NE(own.find(e), std::string::npos) << e << "\n" << own;
  }
}

// A body the process memory budget has no room for fails as a body past the bound does, on both
// paths (known length, chunked, gzip), and gives its draw back; a small one is still read.
TEST(TwoPaths, BodyPastTheMemoryBudget) {
  RecordingBackend backend(Script);
  const std::string b = backend.base();
  const std::size_t drawn = MemoryBudget::Drawn();
  const std::size_t saved = MemoryBudget::SetCeiling(drawn + 16 * 1024);
  const Case c{"past the budget", {Get(b + "/bound"), Get(b + "/big-chunked"), Get(b + "/gzip-bomb"), Get(b + "/json")}, false, {}};
  const std::string own = Outcome(backend, c, true);
  const std::string curl = Outcome(backend, c, false);
  MemoryBudget::SetCeiling(saved);
  EXPECT_EQ(own, curl);
  for (const char* path : {"/bound", "/big-chunked", "/gzip-bomb"}) {
    const std::string line = "status 0 body  error Get \"" + b + path + "\": reply body larger than the memory left to hold it\n";
    EXPECT_NE(own.find(line), std::string::npos) << line << own;
  }
  EXPECT_NE(own.find("status 200 body {\"ok\":true} error none"), std::string::npos) << own;
  EXPECT_EQ(MemoryBudget::Drawn(), drawn);
}

}  // namespace
}  // namespace platform::httpclient
