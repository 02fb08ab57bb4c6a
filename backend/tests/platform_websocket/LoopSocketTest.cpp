#include "platform/LoopSocket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/read.hpp>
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

  // Reads what has arrived, into `got`, until a read finds fewer bytes than it has room for (the
  // input is empty then) or fails (the failure, the end of the stream included, goes to `err`).
  void ReadAvailable(std::string& got, boost::system::error_code& err) {
    std::array<char, 64> buf;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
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
  std::function<void(Pair&)> beforeArm;  // after the read that found the input empty
  std::function<void(Pair&)> afterArm;
  bool fires;
  bool aborted;
  std::string bytes;  // readable once the wait fired
  boost::system::error_code readError;  // what the read after the wait meets
};

TEST(LoopSocket, WaitAfterEmptyReadSeesEveryWayTheSocketTurnsReadable) {
  const WaitCase cases[] = {
      {"bytes after arming", nullptr, [](Pair& p) { asio::write(p.peer, asio::buffer("abc", 3)); }, true, false, "abc", {}},
      // Arrived after the empty read but before the wait was armed: the edge comes after the read.
      {"bytes between the read and arming", [](Pair& p) { asio::write(p.peer, asio::buffer("xy", 2)); }, nullptr, true, false,
       "xy", {}},
      {"the peer's end of stream", nullptr, [](Pair& p) { p.peer.shutdown(tcp::socket::shutdown_send); }, true, false, "", asio::error::eof},
      {"the peer's reset", nullptr,
       [](Pair& p) {
         p.peer.set_option(asio::socket_base::linger(true, 0));
         p.peer.close();
       },
       true, false, "", asio::error::connection_reset},
      {"closed here", nullptr, [](Pair& p) { p.socket.close(); }, true, true, "", {}},
      {"cancelled here", nullptr, [](Pair& p) { p.socket.cancel(); }, true, true, "", {}},
      {"nothing arrives", nullptr, nullptr, false, false, "", {}},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The loop serves the socket as the gateway does: read what has arrived, and once the input
    // is found empty, wait. The peer's first bytes come while the loop waits (as a page's request
    // does); the wait under test is armed in the handler that read them.
    auto outcome = std::make_shared<Outcome>();
    std::string first;
    std::function<void()> serve = [&] {
      boost::system::error_code err;
      p.ReadAvailable(first, err);
      EXPECT_FALSE(err);
      if (first.size() < 5) {
        p.socket.AsyncWaitAfterEmptyRead([&](const boost::system::error_code&) { serve(); });
        return;
      }
      EXPECT_EQ(first, "first");
      if (c.beforeArm) c.beforeArm(p);
      p.socket.AsyncWaitAfterEmptyRead([outcome](const boost::system::error_code& ec) {
        outcome->fired = true;
        outcome->ec = ec;
      });
      if (c.afterArm) c.afterArm(p);
    };
    asio::post(p.io, serve);
    p.io.run_for(std::chrono::milliseconds(50));
    asio::write(p.peer, asio::buffer("first", 5));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.fires ? 5000 : 300);
    while (!outcome->fired && std::chrono::steady_clock::now() < deadline) p.io.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcome->fired, c.fires);
    if (!c.fires) continue;
    EXPECT_EQ(outcome->ec == asio::error::operation_aborted, c.aborted) << outcome->ec.message();
    if (c.aborted) continue;
    std::string got;
    boost::system::error_code err;
    p.ReadAvailable(got, err);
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
      asio::write(p.socket, asio::buffer("a", 1));
      ++served;
    }
    if (served == kRounds) return;
    p.socket.AsyncWaitAfterEmptyRead([&](const boost::system::error_code& ec) {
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

// After the wait fired, the socket is Asio's as before: a read of its own (as a coroutine reading a
// long message makes) finds bytes that were there when the wait fired and that the handler left.
TEST(LoopSocket, AsiosOwnReadAfterTheWaitFindsBytesAlreadyThere) {
  Pair p;
  std::string got;
  bool readDone = false;
  std::function<void()> serve = [&] {
    boost::system::error_code err;
    p.ReadAvailable(got, err);
    p.socket.AsyncWaitAfterEmptyRead([&](const boost::system::error_code&) {
      // Takes one byte and leaves the rest of what has come for Asio's read.
      char first = 0;
      boost::system::error_code ec;
      if (p.socket.read_some(asio::buffer(&first, 1), ec) == 0) {
        serve();  // a readiness seen before the bytes: wait again
        return;
      }
      got.push_back(first);
      auto buf = std::make_shared<std::array<char, 16384>>();
      p.socket.async_read_some(asio::buffer(*buf), [&, buf](const boost::system::error_code& rec, std::size_t n) {
        EXPECT_FALSE(rec);
        got.append(buf->data(), n);
        readDone = true;
      });
    });
  };
  asio::post(p.io, serve);
  p.io.run_for(std::chrono::milliseconds(50));
  const std::string bytes(8192, 'b');
  asio::write(p.peer, asio::buffer(bytes));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!readDone && std::chrono::steady_clock::now() < deadline) p.io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(readDone) << "Asio's read waited for bytes that were already there";
  EXPECT_GT(got.size(), 1u);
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
      p.socket.AsyncWaitAfterEmptyRead([&called, keep = owned](const boost::system::error_code&) { ++called; });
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
