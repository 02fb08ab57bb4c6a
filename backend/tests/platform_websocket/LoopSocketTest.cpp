#include "platform/LoopSocket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/websocket/Conn.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::LoopSocket;
using platform::websocket::ToLoopSocket;

// A loop socket on its own io_context, and the peer's end as a blocking socket.
struct Pair {
  asio::io_context io;
  asio::io_context peerIo;
  tcp::socket peer{peerIo};
  LoopSocket socket{Connect(io, peer)};

  static LoopSocket Connect(asio::io_context& io, tcp::socket& peer) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    boost::system::error_code ec;
    LoopSocket s = std::move(*ToLoopSocket(acceptor.accept(), ec));
    s.non_blocking(true);
    return s;
  }

  // Reads what has arrived, into `got`, as the gateway does: until a read finds nothing, or finds
  // fewer bytes than it has room for, or fails (the failure, the end of the stream included, goes
  // to `err`).
  void ReadAvailable(std::string& got, boost::system::error_code& err) {
    std::array<char, 64> buf;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.ReadSome(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) return;
      if (ec) {
        err = ec;
        return;
      }
      got.append(buf.data(), n);
      if (n < buf.size()) return;
    }
  }
};

struct Outcome {
  bool fired = false;
  boost::system::error_code ec;
};

// What the peer (or the server's side) does around the wait, and what the wait must report.
struct WaitCase {
  const char* name;
  std::function<void(Pair&)> withRequest;  // after the request, before the loop reads it
  bool answer;                             // the loop answers the request before it waits
  std::function<void(Pair&)> beforeArm;    // after the read and the answer
  std::function<void(Pair&)> afterArm;
  bool fires;
  bool aborted;
  std::string bytes;                    // readable once the wait fired
  boost::system::error_code readError;  // what the read after the wait meets (or the request's read)
  bool answerFails = false;
};

void Reset(Pair& p) {
  p.peer.set_option(asio::socket_base::linger(true, 0));
  p.peer.close();
}

TEST(LoopSocket, WaitAfterAReadSeesEveryWayTheSocketTurnsReadable) {
  const auto bytes = [](const char* b) { return [b](Pair& p) { asio::write(p.peer, asio::buffer(std::string(b))); }; };
  const auto endOfStream = [](Pair& p) { p.peer.shutdown(tcp::socket::shutdown_send); };
  const WaitCase cases[] = {
      {"bytes after arming", nullptr, true, nullptr, bytes("abc"), true, false, "abc", {}},
      {"bytes after arming, no answer", nullptr, false, nullptr, bytes("abc"), true, false, "abc", {}},
      // Arrived after the read but before the wait was armed: the edge comes after the read.
      {"bytes between the read and arming", nullptr, true, bytes("xy"), nullptr, true, false, "xy", {}},
      {"the peer's end of stream", nullptr, true, nullptr, endOfStream, true, false, "", asio::error::eof},
      {"the peer's reset", nullptr, true, nullptr, Reset, true, false, "", asio::error::connection_reset},
      // Came with the request: the read takes the request and leaves the end (or the reset), whose
      // readiness the loop has already been told of.
      {"the end of stream with the request", endOfStream, true, nullptr, nullptr, true, false, "", asio::error::eof},
      {"the end of stream with the request, no answer", endOfStream, false, nullptr, nullptr, true, false, "", asio::error::eof},
      {"a reset with the request, no answer", Reset, false, nullptr, nullptr, true, false, "", asio::error::connection_reset},
      {"a reset with the request, answered", Reset, true, nullptr, nullptr, false, false, "", {}, true},
      {"closed here", nullptr, true, nullptr, [](Pair& p) { p.socket.close(); }, true, true, "", {}},
      {"cancelled here", nullptr, true, nullptr, [](Pair& p) { p.socket.cancel(); }, true, true, "", {}},
      {"nothing arrives", nullptr, true, nullptr, nullptr, false, false, "", {}},
      {"nothing arrives, no answer", nullptr, false, nullptr, nullptr, false, false, "", {}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The loop serves the socket as the gateway does: read what has arrived, answer it, and wait.
    // The request (with what comes with it) arrives while the loop waits, before it runs again, so
    // that the loop learns of all of it at once; the wait under test is armed in the handler that
    // read it.
    auto outcome = std::make_shared<Outcome>();
    std::string first;
    bool answerFailed = false;
    boost::system::error_code requestErr;
    std::function<void()> serve = [&] {
      p.ReadAvailable(first, requestErr);
      if (requestErr) return;  // the gateway closes the connection
      if (first.empty()) {
        p.socket.AsyncWaitReadable([&](const boost::system::error_code&) { serve(); });
        return;
      }
      EXPECT_EQ(first, "first");
      if (c.answer) {
        boost::system::error_code ec;
        p.socket.write_some(asio::buffer("answer", 6), ec);
        if (ec) {
          answerFailed = true;  // the gateway closes the connection
          return;
        }
      }
      if (c.beforeArm) c.beforeArm(p);
      p.socket.AsyncWaitReadable([outcome](const boost::system::error_code& ec) {
        outcome->fired = true;
        outcome->ec = ec;
      });
      if (c.afterArm) c.afterArm(p);
    };
    asio::post(p.io, serve);
    p.io.run_for(std::chrono::milliseconds(50));
    asio::write(p.peer, asio::buffer("first", 5));
    if (c.withRequest) c.withRequest(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.fires ? 5000 : 300);
    while (!outcome->fired && !answerFailed && !requestErr && std::chrono::steady_clock::now() < deadline)
      p.io.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(answerFailed, c.answerFails);
    if (requestErr) {
      // The read of the request met the failure at once: as good as a wait that fired.
      EXPECT_EQ(requestErr, c.readError) << requestErr.message();
      EXPECT_TRUE(c.fires);
      continue;
    }
    EXPECT_EQ(outcome->fired, c.fires);
    if (!outcome->fired) continue;
    EXPECT_EQ(outcome->ec == asio::error::operation_aborted, c.aborted) << outcome->ec.message();
    if (c.aborted) continue;
    std::string got;
    boost::system::error_code err;
    p.ReadAvailable(got, err);
    if (got.empty() && !err) p.ReadAvailable(got, err);  // the end may follow the bytes' readiness
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(err, c.readError) << err.message();
  }
}

// Request and answer, many times over, as the gateway serves a page: every request is seen.
TEST(LoopSocket, WaitAfterEmptyReadMissesNoRequestInALongExchange) {
  Pair p;
  constexpr int kRounds = 2000;
  int served = 0;
  std::function<void()> serve = [&] {
    std::string got;
    boost::system::error_code err;
    p.ReadAvailable(got, err);
    ASSERT_FALSE(err);
    for (char ch : got) {
      ASSERT_EQ(ch, 'q');
      boost::system::error_code ec;
      ASSERT_EQ(p.socket.write_some(asio::buffer("a", 1), ec), 1u);
      ++served;
    }
    if (served == kRounds) return;
    p.socket.AsyncWaitReadable([&](const boost::system::error_code& ec) {
      ASSERT_FALSE(ec);
      serve();
    });
  };
  std::thread peer([&] {
    char ch = 0;
    for (int i = 0; i < kRounds; ++i) {
      asio::write(p.peer, asio::buffer("q", 1));
      asio::read(p.peer, asio::buffer(&ch, 1));
    }
  });
  asio::post(p.io, serve);
  p.io.run_for(std::chrono::seconds(20));
  peer.join();
  EXPECT_EQ(served, kRounds);
}

// After the wait fired, the handler reads until a read would block; Asio's own read started then
// sees the bytes that come next.
TEST(LoopSocket, AsiosOwnReadAfterAReadThatWouldBlockSeesTheNextBytes) {
  Pair p;
  std::string got;
  bool readDone = false;
  bool armed = false;
  std::function<void()> serve = [&] {
    p.socket.AsyncWaitReadable([&](const boost::system::error_code&) {
      std::array<char, 4> buf;
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = p.socket.ReadSome(asio::buffer(buf), ec);
        if (ec == asio::error::would_block) break;
        ASSERT_FALSE(ec) << ec.message();
        got.append(buf.data(), n);
      }
      auto more = std::make_shared<std::array<char, 16384>>();
      p.socket.async_read_some(asio::buffer(*more), [&, more](const boost::system::error_code& rec, std::size_t n) {
        EXPECT_FALSE(rec);
        got.append(more->data(), n);
        readDone = true;
      });
      armed = true;
    });
  };
  std::string ignored;
  boost::system::error_code err;
  p.ReadAvailable(ignored, err);
  asio::post(p.io, serve);
  p.io.run_for(std::chrono::milliseconds(50));
  asio::write(p.peer, asio::buffer(std::string(10, 'a')));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!armed && std::chrono::steady_clock::now() < deadline) p.io.run_one_for(std::chrono::milliseconds(50));
  asio::write(p.peer, asio::buffer(std::string(10, 'b')));
  while (!readDone && std::chrono::steady_clock::now() < deadline) p.io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(readDone) << "Asio's read missed the bytes that came after it was started";
  EXPECT_EQ(got, std::string(10, 'a') + std::string(10, 'b'));
}

// A request is read, work that takes several turns of the loop follows (a relay), its answer is
// written, and the connection waits again without reading first: whatever came during the work
// (or comes later) is seen; nothing came, nothing is reported.
TEST(LoopSocket, WaitSinceMarkSeesWhatCameDuringTheWork) {
  struct MarkCase {
    const char* name;
    std::function<void(Pair&)> duringWork;
    std::function<void(Pair&)> afterArm;
    bool fires;
    std::string bytes;
    boost::system::error_code readError;
  };
  const auto bytes = [](const char* b) { return [b](Pair& p) { asio::write(p.peer, asio::buffer(std::string(b))); }; };
  const MarkCase cases[] = {
      {"nothing comes", nullptr, nullptr, false, "", {}},
      {"bytes after arming", nullptr, bytes("next"), true, "next", {}},
      {"bytes during the work", bytes("early"), nullptr, true, "early", {}},
      {"the end of stream during the work", [](Pair& p) { p.peer.shutdown(tcp::socket::shutdown_send); }, nullptr, true, "",
       asio::error::eof},
      {"a reset during the work", Reset, nullptr, true, "", asio::error::connection_reset},
  };
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto outcome = std::make_shared<Outcome>();
    asio::steady_timer work(p.io);
    bool answerFailed = false;
    std::function<void()> serve = [&] {
      p.socket.AsyncWaitReadable([&](const boost::system::error_code&) {
        std::string request;
        boost::system::error_code err;
        p.ReadAvailable(request, err);
        if (request.empty()) return serve();
        EXPECT_EQ(request, "request");
        p.socket.MarkInputEmpty();
        // The work: the loop turns (and waits) while the peer does what the case says.
        work.expires_after(std::chrono::milliseconds(20));
        work.async_wait([&](const boost::system::error_code&) {
          if (c.duringWork) c.duringWork(p);
          work.expires_after(std::chrono::milliseconds(20));
          work.async_wait([&](const boost::system::error_code&) {
            boost::system::error_code ec;
            p.socket.write_some(asio::buffer("answer", 6), ec);
            if (ec) {
              answerFailed = true;  // a reset the answer met: the connection closes
              return;
            }
            ASSERT_TRUE(p.socket.MarkedEmpty());
            p.socket.AsyncWaitReadableSinceMark([outcome](const boost::system::error_code& wec) {
              outcome->fired = true;
              outcome->ec = wec;
            });
            if (c.afterArm) c.afterArm(p);
          });
        });
      });
    };
    std::string ignored;
    boost::system::error_code err;
    p.ReadAvailable(ignored, err);
    asio::post(p.io, serve);
    p.io.run_for(std::chrono::milliseconds(20));
    asio::write(p.peer, asio::buffer("request", 7));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.fires ? 5000 : 500);
    while (!outcome->fired && !answerFailed && std::chrono::steady_clock::now() < deadline)
      p.io.run_one_for(std::chrono::milliseconds(50));
    if (answerFailed) {
      // The reset reached the answer's write before the wait: as good as a wait that saw it.
      EXPECT_TRUE(c.fires);
      EXPECT_EQ(c.readError, asio::error::connection_reset);
      continue;
    }
    EXPECT_EQ(outcome->fired, c.fires);
    if (!outcome->fired) continue;
    EXPECT_FALSE(outcome->ec) << outcome->ec.message();
    std::string got;
    p.ReadAvailable(got, err);
    if (got.empty() && !err) p.ReadAvailable(got, err);
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(err, c.readError) << err.message();
  }
}

// A wait still pending when its loop goes away is destroyed with its handler, which is not called.
TEST(LoopSocket, PendingWaitIsDestroyedWithItsLoop) {
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  int called = 0;
  {
    Pair p;
    std::function<void()> serve = [&] {
      std::string got;
      boost::system::error_code err;
      p.ReadAvailable(got, err);
      p.socket.AsyncWaitReadable([&called, keep = owned](const boost::system::error_code&) { ++called; });
    };
    asio::post(p.io, [&] { serve(); });
    p.io.run_for(std::chrono::milliseconds(100));
    owned.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(called, 0);
    p.socket.close();  // its pending wait is aborted and queued on the loop, which never runs again
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(called, 0);
}

}  // namespace
