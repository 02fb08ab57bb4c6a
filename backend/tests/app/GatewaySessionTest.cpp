// The gateway session over an in-memory stream: the page's bytes arrive when the test sends them,
// its reading takes the session's bytes only when the test gives it room, and the backend is a
// real HTTP listener on loopback.
#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../platform_httpclient/RecordingBackend.hpp"
#include "../platform_websocket/FrameBytes.hpp"
#include "main/GatewaySession.hpp"
#include "main/collectDaemonLog.hpp"
#include "platform/console/Console.hpp"
#include "platform/websocket/ConnImpl.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The page's side of the stream.
struct Page {
  explicit Page(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  std::string sent;                                            // bytes sent and not yet read by the session
  bool ended = false;                                          // the page has closed its side
  std::string received;                                        // every byte the session wrote
  std::size_t room = std::numeric_limits<std::size_t>::max();  // bytes the page still takes
  int closes = 0;
  int lingeringCloses = 0;
  std::function<void()> readable;  // completes the readiness wait under way
  // A write that waits for room, and what completes it with the bytes taken.
  std::vector<asio::const_buffer> writing;
  std::function<void(std::size_t)> written;

  std::size_t Take(const std::vector<asio::const_buffer>& buffers) {
    std::size_t n = 0;
    for (const asio::const_buffer& b : buffers) {
      const std::size_t k = std::min(b.size(), room - n);
      received.append(static_cast<const char*>(b.data()), k);
      n += k;
      if (k < b.size()) break;
    }
    room -= n;
    return n;
  }
  void WakeReader() {
    if (readable && (!sent.empty() || ended)) std::exchange(readable, nullptr)();
  }
  void Send(const std::string& bytes) {
    sent += bytes;
    WakeReader();
  }
  void End() {
    ended = true;
    WakeReader();
  }
  // The page reads: the session's pending write goes on.
  void Read(std::size_t n = std::numeric_limits<std::size_t>::max()) {
    room = n;
    if (written) std::exchange(written, nullptr)(Take(writing));
  }
};

template <class Buffers>
std::vector<asio::const_buffer> Pieces(const Buffers& buffers) {
  std::vector<asio::const_buffer> out;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
    out.emplace_back(*it);
  return out;
}

// A stream as BasicConn takes one (see Conn.hpp), over a Page.
class PageStream {
 public:
  using executor_type = asio::io_context::executor_type;
  explicit PageStream(Page& page) : page_(&page) {}

  executor_type get_executor() const { return page_->io.get_executor(); }
  void non_blocking(bool, error_code&) {}
  tcp::endpoint local_endpoint(error_code&) const { return {asio::ip::make_address("127.0.0.1"), 8080}; }
  tcp::endpoint remote_endpoint(error_code&) const { return {asio::ip::make_address("127.0.0.1"), 50000}; }
  void cancel() {}
  bool PeerEnded(error_code& ec) const {
    ec = asio::error::eof;
    return page_->ended;
  }
  void close(error_code&) { ++page_->closes; }
  Page& page() { return *page_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    Page& p = *page_;
    if (p.sent.empty()) {
      ec = p.ended ? error_code(asio::error::eof) : error_code(asio::error::would_block);
      return 0;
    }
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(p.sent));
    p.sent.erase(0, n);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    const std::size_t n = page_->Take(Pieces(buffers));
    if (n == 0 && asio::buffer_size(buffers) != 0) ec = asio::error::would_block;
    return n;
  }
  template <class Token>
  auto async_wait(asio::socket_base::wait_type, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          // The handler is held while the wait lasts, and posted to the loop when it ends.
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          Page& p = *page_;
          p.readable = [held, &p] { asio::post(p.io, asio::append(std::move(*held), error_code{})); };
          p.WakeReader();
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::const_buffer> pieces) {
          Page& p = *page_;
          if (p.room == 0) {
            p.writing = std::move(pieces);
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            p.written = [held, &p](std::size_t n) {
              asio::post(p.io, asio::append(std::move(*held), error_code{}, n));
            };
            return;
          }
          const std::size_t n = p.Take(pieces);
          asio::post(p.io, asio::append(std::move(handler), error_code{}, n));
        },
        token, Pieces(buffers));
  }

 private:
  Page* page_;
};

void LingeringCloseDetached(PageStream stream) { ++stream.page().lingeringCloses; }

using Session = app::BasicGatewaySession<PageStream>;

// One frame the session wrote.
struct Frame {
  int opcode;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

void PrintTo(const Frame& f, std::ostream* os) {
  *os << "{" << f.opcode << ", " << ::testing::PrintToString(f.payload) << "}";
}

// The session's frames (unmasked, their lengths in any of the three forms); an unfinished one is
// left out.
std::vector<Frame> Frames(const std::string& bytes) {
  std::vector<Frame> out;
  std::size_t i = 0;
  while (i + 2 <= bytes.size()) {
    std::size_t n = static_cast<unsigned char>(bytes[i + 1]) & 0x7F;
    std::size_t head = 2;
    if (n >= 126) {
      const std::size_t ext = n == 126 ? 2 : 8;
      if (i + 2 + ext > bytes.size()) break;
      n = 0;
      for (std::size_t k = 0; k < ext; ++k) n = n << 8 | static_cast<unsigned char>(bytes[i + 2 + k]);
      head += ext;
    }
    if (i + head + n > bytes.size()) break;
    out.push_back(Frame{static_cast<unsigned char>(bytes[i]) & 0x0F, bytes.substr(i + head, n)});
    i += head + n;
  }
  return out;
}

Frame TextReply(std::string payload) { return Frame{0x1, std::move(payload)}; }

// The fixtures' loops, never destroyed: the console writer's thread (which lives as long as the
// process) may still hold work on a loop (the completion of a logged line) for a moment after its
// test is done with it.
asio::io_context& KeptLoop() {
  static auto* loops = new std::vector<std::unique_ptr<asio::io_context>>;
  return *loops->emplace_back(std::make_unique<asio::io_context>());
}

// A session over a page, served by a loop of its own.
struct Fixture {
  asio::io_context& io = KeptLoop();
  Page page{io};
  std::string logPath;

  explicit Fixture(std::string faceUrl = "http://127.0.0.1", std::string facePort = ":1", std::string log = "") {
    logPath = log;
    Session::Conn conn(PageStream(page), 1 << 20, 4096);
    auto gateway = std::make_shared<const app::Gateway>(app::Gateway{std::move(faceUrl), std::move(facePort), log});
    Session::Start(std::make_unique<Session>(std::move(conn), std::move(gateway)));
  }
  // Runs the loop until `done` holds (at most 10 s); the loop's handlers that follow at once run too.
  bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    Settle();
    return done();
  }
  void Settle() {
    io.restart();
    io.poll();
  }
  std::vector<Frame> Replies() const { return Frames(page.received); }
  bool HasReplies(std::size_t n) const { return Replies().size() >= n; }
};

std::string Request(std::string_view controller, std::string_view method, std::string_view data = "{}") {
  return wsframes::Text("{\"controller\":\"" + std::string(controller) + "\",\"method\":\"" + std::string(method) +
                        "\",\"data\":" + std::string(data) + "}");
}

// The lines the console writer has written to standard error while `f` ran.
template <class F>
std::string StderrOf(F f) {
  testing::internal::CaptureStderr();
  f();
  platform::console::Drain();
  return testing::internal::GetCapturedStderr();
}

class GatewaySessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Never destroyed: the loops' connections to it stay open until the process ends.
    if (backend_) return;
    backend_ = new testpeer::RecordingBackend([](const std::string& target) {
      testpeer::Reply r;
      if (target == "/ctl") {
        r.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\":1 }"};
      } else if (target == "/notjson") {
        r.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"};
      } else {
        r.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
      }
      return r;
    });
  }
  static std::string FacePort() { return ":" + std::to_string(backend_->port()); }
  static testpeer::RecordingBackend* backend_;
};

testpeer::RecordingBackend* GatewaySessionTest::backend_ = nullptr;

// Each row of the dispatch, as the page sees it: the one reply (or none) in the request's type.
TEST_F(GatewaySessionTest, EveryRequestIsAnsweredByItsRow) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("gateway-session-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "messages").string();
  { std::ofstream(log) << "Jan  5 01:00:00 localhost tolmad[12]: started\nJan  5 01:00:01 localhost other[3]: x\n"; }
  const std::string logReply = *app::collectDaemonLogReply("GET_VQ_LOG", log);
  const std::string error = app::BackendErrorReply("notjson");

  struct Case {
    std::string name;
    std::string request;
    std::string log;             // the daemon log file ("" for one that is not there)
    std::optional<Frame> reply;  // none: no reply (the next request is still answered)
    std::string logged;          // a line the logger must have written
  } cases[] = {
      {"empty method", Request("ctl", ""), "", TextReply(""), ""},
      {"empty controller, binary", wsframes::Binary("{\"controller\":\"\",\"method\":\"get\"}"), "", Frame{0x2, ""},
       ""},
      {"not JSON at all", wsframes::Text("nonsense"), "", TextReply(""), ""},
      {"daemon log", Request("GET_VQ_LOG", "get"), log, TextReply(logReply), ""},
      {"daemon log without a file", Request("GET_VQ_LOG", "get"), (dir / "none").string(), std::nullopt, ""},
      {"backend GET", Request("ctl", "get"), "", TextReply("{\"a\":1,\"controller\":\"ctl\"}"), ""},
      {"backend POST", Request("ctl", "post", "{\"p\":2}"), "", TextReply("{\"a\":1,\"controller\":\"ctl\"}"), ""},
      {"unknown method", Request("ctl", "put"), "", TextReply("{\"controller\":\"ctl\"}"), ""},
      {"backend answer not JSON", Request("notjson", "get"), "", TextReply(error),
       "BackEndRequest failed: method Get - not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Fixture> f;
    const std::string logged = StderrOf([&] {
      f = std::make_unique<Fixture>("http://127.0.0.1", FacePort(), c.log);
      f->page.Send(c.request + Request("after", ""));
      f->RunUntil([&] { return f->HasReplies(c.reply ? 2 : 1); });
    });
    std::vector<Frame> expected;
    if (c.reply) expected.push_back(*c.reply);
    expected.push_back(TextReply(""));
    EXPECT_EQ(f->Replies(), expected);
    if (!c.logged.empty()) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    EXPECT_EQ(f->page.closes, 0);
  }
  std::filesystem::remove_all(dir);
}

// A relay that gets no answer: the failure is logged, the error record is the reply, and the
// connection goes on.
TEST_F(GatewaySessionTest, AFailedRelayIsLoggedAndAnsweredWithTheErrorRecord) {
  // A port where nothing listens: the listener is closed before the request.
  int port;
  {
    testpeer::RecordingBackend gone([](const std::string&) { return testpeer::Reply{}; });
    port = gone.port();
  }
  std::unique_ptr<Fixture> f;
  const std::string logged = StderrOf([&] {
    f = std::make_unique<Fixture>("http://127.0.0.1", ":" + std::to_string(port));
    f->page.Send(Request("ctl", "get") + Request("ctl", ""));
    f->RunUntil([&] { return f->HasReplies(2); });
  });
  EXPECT_EQ(f->Replies(), (std::vector<Frame>{TextReply(app::BackendErrorReply("ctl")), TextReply("")}));
  EXPECT_NE(logged.find("BackEndRequest failed: "), std::string::npos) << logged;
  EXPECT_EQ(f->page.closes, 0);
}

// A page slow to take its reply: nothing more is read (or answered) until the reply has gone, and
// the replies then come in their order.
TEST_F(GatewaySessionTest, APageSlowToTakeItsReplyGetsTheNextOneAfterIt) {
  Fixture f;
  f.page.room = 1;  // one byte of the first reply goes at once
  f.page.Send(Request("one", ""));
  f.Settle();
  f.page.Send(Request("two", ""));
  f.Settle();
  EXPECT_EQ(f.page.received, std::string("\x81", 1));
  EXPECT_FALSE(f.page.sent.empty()) << "the second request was read while the first reply waited";
  f.page.Read();
  ASSERT_TRUE(f.RunUntil([&] { return f.HasReplies(2); }));
  EXPECT_EQ(f.Replies(), (std::vector<Frame>{TextReply(""), TextReply("")}));
  EXPECT_EQ(f.page.received.size(), 4u);
}

// Control frames between requests are answered in their place; a close ends the session after its
// answer, with its line logged first.
TEST_F(GatewaySessionTest, ControlFramesBetweenMessagesAreAnsweredInTheirPlace) {
  std::unique_ptr<Fixture> f;
  const std::string logged = StderrOf([&] {
    f = std::make_unique<Fixture>();
    f->page.Send(Request("a", "") + wsframes::Ping("hi") + Request("b", "") + wsframes::CloseCode(1000));
    f->RunUntil([&] { return f->page.lingeringCloses + f->page.closes != 0; });
  });
  EXPECT_EQ(f->Replies(), (std::vector<Frame>{TextReply(""), Frame{0xA, "hi"}, TextReply(""), Frame{0x8, "\x03\xE8"}}));
  EXPECT_EQ(f->page.lingeringCloses, 1);
  EXPECT_NE(logged.find("read failed: websocket: close 1000 (normal)"), std::string::npos) << logged;
}

// A page that ends without a close frame: the read failure is logged and the connection closed.
TEST_F(GatewaySessionTest, APageThatGoesAwayEndsTheSession) {
  std::unique_ptr<Fixture> f;
  const std::string logged = StderrOf([&] {
    f = std::make_unique<Fixture>();
    f->page.Send(Request("a", ""));
    f->RunUntil([&] { return f->HasReplies(1); });
    f->page.End();
    f->RunUntil([&] { return f->page.closes != 0; });
  });
  EXPECT_EQ(f->page.closes, 1);
  EXPECT_NE(logged.find("read failed: websocket: close 1006 (abnormal closure): unexpected EOF"), std::string::npos)
      << logged;
}

// A page that keeps sending gets its answers in turns: the loop's other handlers run between them.
TEST_F(GatewaySessionTest, APageThatKeepsSendingIsAnsweredInTurns) {
  Fixture f;
  std::string burst;
  for (int i = 0; i < 3 * Session::kAnsweredPerTurn; ++i) burst += Request("x", "");
  f.page.Send(burst);
  int others = 0;
  std::size_t answeredBeforeOther = 0;
  std::function<void()> other = [&] {
    if (others++ == 0) answeredBeforeOther = f.Replies().size();
    if (others < 10) asio::post(f.io, other);
  };
  asio::post(f.io, other);
  ASSERT_TRUE(f.RunUntil([&] { return f.HasReplies(3 * Session::kAnsweredPerTurn); }));
  EXPECT_LE(answeredBeforeOther, static_cast<std::size_t>(Session::kAnsweredPerTurn));
  EXPECT_EQ(f.Replies().size(), static_cast<std::size_t>(3 * Session::kAnsweredPerTurn));
}

}  // namespace
