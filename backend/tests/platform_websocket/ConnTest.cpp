// The upgrade and the connection over real loopback sockets: the client side is a plain socket
// that writes raw bytes and reads back exactly what the endpoint sent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "FrameBytes.hpp"
#include "platform/websocket/Handshake.hpp"
#include "platform/websocket/Upgrade.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace platform::websocket;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Holds both ends of one accepted TCP connection on a single io_context. Tests drive the server
// end through Run, while Send, Receive and ReceiveAll block on the client end outside the loop. io
// is declared first so that it outlives the two sockets that need it. Tests move server away into
// a hijack callback or a Conn, after which only client is of use here.
struct Loopback {
  asio::io_context io;
  tcp::socket server{io};
  tcp::socket client{io};

  Loopback() {
    // Port 0 lets the kernel pick a free port. One thread can connect and then accept, because the
    // kernel completes the connection into the listening queue before accept is called.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }

  // Runs one coroutine on the loop to its end (bounded in time).
  void Run(std::function<asio::awaitable<void>()> body) {
    // body is a by-value parameter, so the closure whose captures the coroutine reads stays alive
    // until Run returns.
    bool done = false;
    std::exception_ptr failure;
    // The completion handler keeps an exception instead of letting it pass through the loop; it is
    // thrown again below, where the calling test sees it.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    // A context that ran out of work stays stopped, so without the restart a second Run on the
    // same loop would return at once. run_for also returns as soon as no work is left, so a quick
    // test does not last five seconds.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    // A failed ASSERT returns from Run only; the calling test goes on to its own checks.
    ASSERT_TRUE(done) << "timed out";
    if (failure) std::rethrow_exception(failure);
  }

  // Blocks until the kernel has taken all the bytes. Outside Run nobody reads the other end, so
  // this suits short input; the tests with long input write from a coroutine on the loop instead.
  void Send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }

  // Everything the endpoint sent until it closed the connection.
  std::string ReceiveAll() {
    std::string out;
    boost::system::error_code ec;
    // The read ends only with an error, normally end of file, which ec absorbs. The endpoint must
    // therefore have closed its side before this is called, or the call blocks.
    asio::read(client, asio::dynamic_buffer(out), ec);
    return out;
  }

  // For connections that stay open: waits for exactly n bytes, and throws if the stream ends
  // before them.
  std::string Receive(std::size_t n) {
    std::string out(n, '\0');
    asio::read(client, asio::buffer(out));
    return out;
  }
};

// Takes ints so that values above 0x7F can be listed without a narrowing error; zero bytes are
// kept as data.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A request that passes the upgrade's checks, so that a test can break one thing at a time. The
// Sec-WebSocket-Accept value expected further down belongs to this key: change one and the other
// must follow. Tests delete and replace these headers under the spelling Sec-Websocket, which
// relies on header names matching whatever their case.
Request UpgradeRequest() {
  Request r;
  r.method = "GET";
  r.target = r.path = "/ws";
  r.host = "localhost:8080";
  r.header.Add("Connection", "Upgrade");
  r.header.Add("Upgrade", "websocket");
  r.header.Add("Sec-WebSocket-Version", "13");
  r.header.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return r;
}

Upgrader TestUpgrader() {
  Upgrader u;
  u.ReadLimit = 1 << 20;
  u.CheckHost = IsLocalHost;
  return u;
}

// Each row spoils a valid request and states both results: the HTTP answer left in the response
// writer and the error handed to the caller. Rows with two faults fix which check comes first.
TEST(Upgrade, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    int status;
    const char* body;
    const char* error;
  };
  std::vector<Case> cases = {
      {"POST", [](Request& r) { r.method = "POST"; }, 405, "Method Not Allowed\n", "websocket: method not GET"},
      {"get in lower case", [](Request& r) { r.method = "get"; }, 405, "Method Not Allowed\n",
       "websocket: method not GET"},
      {"method before version",
       [](Request& r) {
         // The version is missing too, yet 405 is expected and not 400: the method is checked
         // first.
         r.method = "PUT";
         r.header.Del("Sec-Websocket-Version");
       },
       405, "Method Not Allowed\n", "websocket: method not GET"},
      {"no version", [](Request& r) { r.header.Del("Sec-Websocket-Version"); }, 400, "Bad Request\n",
       "websocket: version != 13"},
      {"version 8", [](Request& r) { r.header.Set("Sec-Websocket-Version", "8"); }, 400, "Bad Request\n",
       "websocket: version != 13"},
      {"no connection token", [](Request& r) { r.header.Set("Connection", "keep-alive"); }, 400, "Bad Request\n",
       "websocket: could not find connection header with token 'upgrade'"},
      {"no upgrade token", [](Request& r) { r.header.Set("Upgrade", "h2c"); }, 400, "Bad Request\n",
       "websocket: could not find upgrade header with token 'websocket'"},
      {"other origin", [](Request& r) { r.header.Add("Origin", "http://evil.example"); }, 403, "Forbidden\n",
       "websocket: origin not allowed"},
      {"origin before key",
       [](Request& r) {
         // Both the origin and the key are wrong; 403 shows that the origin is judged before the
         // key, which alone would give 400.
         r.header.Add("Origin", "http://x");
         r.header.Del("Sec-Websocket-Key");
       },
       403, "Forbidden\n", "websocket: origin not allowed"},
      {"rebinding host",
       [](Request& r) {
         // Host and Origin agree here, so comparing them finds nothing wrong and only CheckHost
         // can refuse the request.
         r.host = "evil.example:8080";
         r.header.Add("Origin", "http://evil.example:8080");
       },
       403, "Forbidden\n", "websocket: host not allowed"},
      {"no key", [](Request& r) { r.header.Del("Sec-Websocket-Key"); }, 400, "Bad Request\n",
       "websocket: key missing or blank"},
      {"empty key", [](Request& r) { r.header.Set("Sec-Websocket-Key", ""); }, 400, "Bad Request\n",
       "websocket: key missing or blank"},
  };
  Upgrader u = TestUpgrader();
  for (auto& c : cases) {
    Loopback lb;
    Request r = UpgradeRequest();
    c.change(r);
    // Set only if the upgrade asks for the socket. A refusal must leave it with the HTTP side,
    // which still has to send the answer.
    bool hijacked = false;
    ResponseWriter w([&] {
      hijacked = true;
      return platform::http::Hijacked{std::move(lb.server), ""};
    });
    lb.Run([&]() -> asio::awaitable<void> {
      auto [conn, err] = co_await u.Upgrade(w, r);
      EXPECT_EQ(conn, nullptr) << c.name;
      EXPECT_EQ(err, std::optional<std::string>(c.error)) << c.name;
    });
    EXPECT_FALSE(hijacked) << c.name;
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(w.header().Get("Sec-Websocket-Version"), "13") << c.name;
    // An ASSERT, because the next line indexes the first body part and would read past an empty
    // body.
    ASSERT_EQ(w.body().size(), 1u) << c.name;
    EXPECT_EQ(std::get<std::string>(w.body()[0]), c.body) << c.name;
  }
}

// The request itself is valid, so the failure comes from the takeover step, and the caller gets a
// 500 instead of one of the refusals above.
TEST(Upgrade, CannotTakeOverTheConnection) {
  Loopback lb;
  Request r = UpgradeRequest();
  ResponseWriter w;  // no connection behind it
  Upgrader u = TestUpgrader();
  lb.Run([&]() -> asio::awaitable<void> {
    auto [conn, err] = co_await u.Upgrade(w, r);
    EXPECT_EQ(conn, nullptr);
    EXPECT_TRUE(err.has_value());
  });
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(std::get<std::string>(w.body()[0]), "Internal Server Error\n");
}

TEST(Upgrade, Writes101AndAcceptsMatchingOrMissingOrigin) {
  // The empty string stands for sending no Origin header at all, not for an empty one.
  for (const char* origin : {"", "http://localhost:8080"}) {
    Loopback lb;
    Request r = UpgradeRequest();
    if (*origin) r.header.Add("Origin", origin);
    // The client offers an extension and a subprotocol. The exact response expected below names
    // neither, so both offers are declined.
    r.header.Add("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
    r.header.Add("Sec-WebSocket-Protocol", "chat");
    ResponseWriter w([&] { return platform::http::Hijacked{std::move(lb.server), ""}; });
    Upgrader u = TestUpgrader();
    lb.Run([&]() -> asio::awaitable<void> {
      auto [conn, err] = co_await u.Upgrade(w, r);
      // The streamed text is evaluated only when the expectation fails, so err is not dereferenced
      // while it is empty.
      EXPECT_FALSE(err.has_value()) << *err;
      EXPECT_NE(conn, nullptr);
      if (conn) conn->Close();
    });
    // Comparing everything up to the close also shows that no bytes follow the response head.
    EXPECT_EQ(lb.ReceiveAll(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  }
}

TEST(Upgrade, DataBeforeTheHandshakeEndsClosesWithoutAnswer) {
  Loopback lb;
  Request r = UpgradeRequest();
  // The second member stands for bytes the HTTP side had already read past the request, here the
  // start of a frame sent too early.
  ResponseWriter w([&] { return platform::http::Hijacked{std::move(lb.server), "\x81\x80"}; });
  Upgrader u = TestUpgrader();
  lb.Run([&]() -> asio::awaitable<void> {
    auto [conn, err] = co_await u.Upgrade(w, r);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(err, std::optional<std::string>("websocket: client sent data before handshake is complete"));
  });
  EXPECT_EQ(lb.ReceiveAll(), "");
  // The socket was taken over by then, so the refusal shows only as a closed connection: nothing
  // on the wire and no header in the writer.
  EXPECT_FALSE(w.wroteHeader());
}

// Starts with a fresh Message on each call, so no payload is carried over from an earlier read.
// The connection is held by reference and must outlive the coroutine.
asio::awaitable<std::pair<Message, platform::Error>> Read(Conn& conn) {
  Message m;
  platform::Error e = co_await conn.ReadMessage(m);
  co_return std::pair{std::move(m), std::move(e)};
}

// A connection over the loopback pair, with the client's bytes already sent.
struct Session : Loopback {
  // The Loopback base is built first, so server is already connected when it is moved in here. On
  // destruction conn goes before the base, and so before the io_context it runs on.
  Conn conn;
  explicit Session(std::uint64_t limit = 1 << 20) : conn(LoopSocketOf(std::move(server)), limit, 4096) {}
  // Static because it runs while conn is still being initialised and needs nothing but the socket.
  static LoopSocket LoopSocketOf(tcp::socket s) {
    boost::system::error_code ec;
    return std::move(*ToLoopSocket(std::move(s), ec));
  }
};

TEST(Conn, ReadsMessagesOfBothTypesAndRepliesInKind) {
  Session s;
  using namespace wsframes;
  // Three frames go out in one write, so the connection must find the boundaries itself. The
  // explicit length 2 keeps the zero byte, at which a plain literal would end.
  s.Send(Text("hello") + Binary(std::string("\0\xFF", 2)) + Text(""));
  s.Run([&]() -> asio::awaitable<void> {
    auto [m1, e1] = co_await Read(s.conn);
    EXPECT_FALSE(e1);
    EXPECT_EQ(m1.type, MessageType::Text);
    EXPECT_EQ(m1.payload, "hello");
    auto [m2, e2] = co_await Read(s.conn);
    EXPECT_EQ(m2.type, MessageType::Binary);
    EXPECT_EQ(m2.payload, std::string("\0\xFF", 2));
    auto [m3, e3] = co_await Read(s.conn);
    EXPECT_EQ(m3.type, MessageType::Text);
    EXPECT_EQ(m3.payload, "");
    EXPECT_FALSE(co_await s.conn.WriteMessage(MessageType::Binary, "ab"));
    EXPECT_FALSE(co_await s.conn.WriteMessage(MessageType::Text, ""));
  });
  // Server frames carry no mask: two head bytes and "ab" make 4, and the empty text message is a
  // head of 2.
  EXPECT_EQ(s.Receive(4 + 2), Bytes({0x82, 0x02, 'a', 'b', 0x81, 0x00}));
}

TEST(Conn, WritesEachLengthForm) {
  // The sizes sit on both sides of each switch: 125 is the last to fit the 7-bit length, 126 to
  // 65535 take 16 bits, and 65536 upwards take 64.
  for (std::size_t n : {125u, 126u, 65535u, 65536u, 200000u}) {
    Session s;
    std::string payload(n, 'z');
    s.Run([&]() -> asio::awaitable<void> {
      // The client reads concurrently so that large frames are not stuck in full socket buffers.
      std::string got;
      asio::co_spawn(
          s.io,
          [&]() -> asio::awaitable<void> {
            std::string head(2, '\0');
            co_await asio::async_read(s.client, asio::buffer(head), asio::use_awaitable);
            // The low seven bits of the second byte are the length itself up to 125; 126 announces
            // 2 more length bytes and 127 announces 8.
            std::size_t ext = (head[1] & 0x7F) == 126 ? 2 : (head[1] & 0x7F) == 127 ? 8 : 0;
            std::string rest(ext + n, '\0');
            co_await asio::async_read(s.client, asio::buffer(rest), asio::use_awaitable);
            got = head + rest;
          },
          asio::detached);
      EXPECT_FALSE(co_await s.conn.WriteMessage(MessageType::Text, payload));
      asio::steady_timer t(s.io, std::chrono::milliseconds(1));
      // got is filled in one step once the whole frame has been read, so non-empty means complete.
      // The wait also keeps got alive for the reader, which holds it by reference.
      while (got.empty()) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      std::string head = got.substr(0, got.size() - n);
      // For n = 200000, which is 0x030D40, the head is 0x81, 127, five zero bytes, then 0x03,
      // 0x0D, 0x40.
      std::string expected = n <= 125     ? Bytes({0x81, static_cast<int>(n)})
                             : n <= 65535 ? Bytes({0x81, 126, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)})
                                          : Bytes({0x81, 127, 0, 0, 0, 0, 0, static_cast<int>((n >> 16) & 0xFF),
                                                   static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
      EXPECT_EQ(head, expected) << n;
      EXPECT_EQ(got.substr(head.size()), payload);
    });
  }
}

TEST(Conn, LargeMessageInManyFragments) {
  Session s(4u << 20);
  std::string payload;
  for (int i = 0; i < 3'000'000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  // The message is split into 1,000,001 and 1,999,999 bytes with a ping between them, which a
  // control frame may do without ending the message. The total stays below the session's limit of
  // 4 MiB.
  std::string wire = wsframes::Binary(payload.substr(0, 1'000'001), false) + wsframes::Ping("mid") +
                     wsframes::Cont(payload.substr(1'000'001));
  s.Run([&]() -> asio::awaitable<void> {
    // Written from the loop while the endpoint reads: a blocking send of 3 MB could fill the
    // socket buffers with nobody emptying them.
    asio::co_spawn(s.io, asio::async_write(s.client, asio::buffer(wire), asio::use_awaitable), asio::detached);
    auto [m, e] = co_await Read(s.conn);
    EXPECT_FALSE(e);
    EXPECT_EQ(m.type, MessageType::Binary);
    EXPECT_TRUE(m.payload == payload);
  });
  EXPECT_EQ(s.Receive(5), Bytes({0x8A, 0x03, 'm', 'i', 'd'}));
}

TEST(Conn, MessagesArrivingWhileWaitingOfEverySize) {
  // Sizes around the parser's 125-byte idle store that a wait reads into, a frame that fills it,
  // the 16-bit and 64-bit length forms, and a payload long enough to be read in place.
  Session s(4u << 20);
  // A masked frame with a short length adds 6 bytes, 2 of head and 4 of mask: 118 makes 124, 119
  // makes exactly 125, and 120 makes 126, one more than the store.
  std::vector<std::size_t> sizes = {0, 1, 100, 118, 119, 120, 121, 200, 4090, 4096, 5000, 16384, 70000, 1 << 20};
  s.Run([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        s.io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(s.io);
          for (std::size_t n : sizes) {
            t.expires_after(std::chrono::milliseconds(5));  // the endpoint is waiting by now
            co_await t.async_wait(asio::use_awaitable);
            std::string wire = wsframes::Binary(std::string(n, static_cast<char>('a' + n % 26)));
            co_await asio::async_write(s.client, asio::buffer(wire), asio::use_awaitable);
          }
          // Then all at once, with a ping between two of them.
          std::string all;
          // The ping follows the 200-byte message, so its pong is due while later messages are
          // already waiting.
          for (std::size_t n : sizes)
            all += wsframes::Text(std::string(n, 'z')) + (n == 200 ? wsframes::Ping("p") : "");
          co_await asio::async_write(s.client, asio::buffer(all), asio::use_awaitable);
        },
        asio::detached);
    // Round 0 reads the binary messages that came one at a time, round 1 the text messages that
    // came together. The fill letter follows the size, for example 100 % 26 = 22 gives 'w'.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t n : sizes) {
        auto [m, e] = co_await Read(s.conn);
        EXPECT_FALSE(e) << n;
        EXPECT_EQ(m.type, round == 0 ? MessageType::Binary : MessageType::Text);
        EXPECT_EQ(m.payload.size(), n);
        EXPECT_TRUE(m.payload == std::string(n, round == 0 ? static_cast<char>('a' + n % 26) : 'z')) << n;
      }
    }
  });
  EXPECT_EQ(s.Receive(3), Bytes({0x8A, 0x01, 'p'}));
}

TEST(Conn, ReadFailuresAnswerAndReport) {
  using namespace wsframes;
  struct Case {
    const char* name;
    std::string send;
    bool endAfterSend;
    const char* error;
    std::string answer;  // every byte the client gets back before the connection is closed
    std::uint64_t limit = 1 << 20;
  };
  // Answers are close frames: 0x88, a length, then the code in two bytes, such as 0x03EA for 1002
  // and 0x03F1 for 1009. The length counts the code as well, so the 19 characters of "incorrect
  // mask flag" give 21. A peer's own close gets its code back without its reason, and a stream
  // that just ends gets no answer.
  std::vector<Case> cases = {
      {"close 1001", CloseCode(1001), false, "websocket: close 1001 (going away)", Bytes({0x88, 0x02, 0x03, 0xE9})},
      {"close with reason", CloseCode(1000, "done"), false, "websocket: close 1000 (normal): done",
       Bytes({0x88, 0x02, 0x03, 0xE8})},
      {"close without code", Close(""), false, "websocket: close 1005 (no status)", Bytes({0x88, 0x00})},
      {"ping answered before close", Ping("hi") + CloseCode(4000), false, "websocket: close 4000",
       Bytes({0x8A, 0x02, 'h', 'i', 0x88, 0x02, 0x0F, 0xA0})},
      {"unmasked frame", Frame({.masked = false}, "x"), false, "websocket: incorrect mask flag",
       Bytes({0x88, 21, 0x03, 0xEA}) + "incorrect mask flag"},
      {"reserved bit", Frame({.rsv = 0x40}, "x"), false, "websocket: unexpected reserved bits 0x40",
       Bytes({0x88, 31, 0x03, 0xEA}) + "unexpected reserved bits 0x40"},
      {"invalid close code", CloseCode(1006), false, "websocket: invalid close code",
       Bytes({0x88, 20, 0x03, 0xEA}) + "invalid close code"},
      {"too big", Text(std::string(11, 'x')), false, "websocket: read limit exceeded", Bytes({0x88, 0x02, 0x03, 0xF1}),
       10},
      {"end between frames", "", true, "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
      {"end inside a header", std::string("\x81", 1), true, "websocket: close 1006 (abnormal closure): unexpected EOF",
       ""},
      {"end inside a payload", Text("hello").substr(0, 8), true,
       "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    Session s(c.limit);
    s.Send(c.send);
    // Closes only the sending half: the endpoint sees the end of the stream, while the client can
    // still receive whatever might be answered.
    if (c.endAfterSend) s.client.shutdown(tcp::socket::shutdown_send);
    s.Run([&]() -> asio::awaitable<void> {
      auto [m, e] = co_await Read(s.conn);
      EXPECT_EQ(e, std::optional<std::string>(c.error)) << c.name;
      // Without this close ReceiveAll would wait for an end of stream that never comes.
      s.conn.Close();
    });
    EXPECT_EQ(s.ReceiveAll(), c.answer) << c.name;
  }
}

// A pong the peer does not take within its second ends the read with the write's failure before
// the next message is read, and the connection writes nothing after it: a frame behind a torn one
// would be read as part of it.
TEST(Conn, PongThatCannotGoOutWithinASecondEndsTheReadAndEveryLaterWrite) {
  Session s;
  // The peer stops reading: fill the endpoint's send path until the kernel refuses more.
  s.conn.socket().set_option(asio::socket_base::send_buffer_size(4096));
  // Small buffers on both sides keep down the amount of filler needed to block the path.
  s.client.set_option(asio::socket_base::receive_buffer_size(4096));
  std::string filler(65536, 'f');
  std::size_t queued = 0;
  for (;;) {
    boost::system::error_code ec;
    // Counts only what the kernel accepted, partial writes included. The loop relies on the full
    // path being reported as an error rather than waited for.
    queued += s.conn.socket().write_some(asio::buffer(filler), ec);
    if (ec) break;
  }
  // Only the direction towards the client is blocked, so these frames still reach the endpoint.
  s.Send(wsframes::Ping("late") + wsframes::Text("after"));
  s.Run([&]() -> asio::awaitable<void> {
    auto started = std::chrono::steady_clock::now();
    auto [m, e] = co_await Read(s.conn);
    // 900 ms rather than the full second leaves some slack for timer and clock differences.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_TRUE(e) << "the message after the ping was read: " << m.payload;
    if (!e) co_return;
    EXPECT_EQ(e->rfind("write tcp 127.0.0.1:", 0), 0u) << *e;
    EXPECT_NE(e->find(": i/o timeout"), std::string::npos) << *e;
    // The later write must return the very error the read reported, which shows that the failure
    // is kept.
    EXPECT_EQ(co_await s.conn.WriteMessage(MessageType::Text, "reply"), e);
    s.conn.Close();
  });
  // What reached the peer: the filler, then at most a part of the pong, and nothing after it.
  const std::string received = s.ReceiveAll();
  ASSERT_GE(received.size(), queued);
  // The pong is 2 head bytes plus the 4 of "late"; fewer than 6 bytes beyond the filler means it
  // was cut short and nothing was added.
  EXPECT_LT(received.size(), queued + 6) << "the pong (6 bytes) went out whole, or more followed";
}

TEST(Conn, ResetByPeerReportsTheNetworkError) {
  Session s;
  // Lingering for zero seconds makes close drop the connection with a reset instead of the normal
  // end of stream.
  s.client.set_option(asio::socket_base::linger(true, 0));
  // The head of a masked 5-byte text frame whose mask and payload never come, so the connection
  // still needs bytes when the reset arrives.
  s.Send(std::string("\x81\x85", 2));
  s.client.close();  // RST
  s.Run([&]() -> asio::awaitable<void> {
    auto [m, e] = co_await Read(s.conn);
    EXPECT_TRUE(e);
    if (!e) co_return;
    // rfind from position 0 tests for a prefix; the port that follows differs from run to run.
    EXPECT_EQ(e->rfind("read tcp 127.0.0.1:", 0), 0u) << *e;
    EXPECT_NE(e->find(": read: connection reset by peer"), std::string::npos) << *e;
  });
}

TEST(Conn, WriteAfterPeerVanishedFails) {
  Session s;
  s.client.set_option(asio::socket_base::linger(true, 0));
  s.client.close();
  s.Run([&]() -> asio::awaitable<void> {
    platform::Error err;
    // Tries up to 50 times, since a write can succeed before the reset has been noticed, and stops
    // at the first error.
    for (int i = 0; i < 50 && !err; ++i) err = co_await s.conn.WriteMessage(MessageType::Text, "x");
    EXPECT_TRUE(err);
    if (!err) co_return;
    EXPECT_EQ(err->rfind("write tcp 127.0.0.1:", 0), 0u) << *err;
    // A broken connection stays broken.
    EXPECT_EQ(co_await s.conn.WriteMessage(MessageType::Text, "y"), err);
  });
}

}  // namespace
