// The connection itself over the frame parser's table of client byte streams, with the bytes
// arriving whole, in two pieces split at every offset, and one byte per read (replies then taken
// one byte per write): the same messages, the same answers on the wire and the same read failure
// must come out however the bytes arrive.
#include <gtest/gtest.h>

#include <malloc.h>
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "FrameCases.hpp"
#include "platform/MemoryBudget.hpp"
#include "platform/websocket/ConnImpl.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using platform::websocket::BasicConn;
using platform::websocket::Message;
using platform::websocket::MessageType;
using wsframes::Case;

namespace {

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

// The client's side of a paced stream: its bytes, cut into the pieces they arrive in, and what the
// connection did with the stream.
struct Wire {
  std::string_view input{};
  std::vector<std::size_t> cuts{};  // offsets where a new piece begins
  std::size_t readMax = kAny;       // bytes at most per read
  std::size_t writeMax = kAny;      // bytes at most taken per write
  bool roomOnlyAfterWait = false;   // a write that does not wait finds no room

  std::size_t pos = 0;    // bytes of input read so far
  std::size_t piece = 0;  // pieces that have arrived (the first arrives with the first wait)
  std::string written{};
  int closes = 0;
  int lingeringCloses = 0;

  // The end of the bytes that have arrived.
  std::size_t Arrived() const { return piece == 0 ? 0 : piece > cuts.size() ? input.size() : cuts[piece - 1]; }
};

// An in-memory stream: a read or a readiness wait lets the next piece arrive once the bytes before
// it are read (a read ends with EOF after the last); a read that does not wait only finds what has
// arrived.
// Every operation completes at once, its handler run through the loop as a socket's would be.
class PacedStream {
 public:
  using executor_type = asio::any_io_executor;

  PacedStream(executor_type executor, Wire& wire) : executor_(std::move(executor)), wire_(&wire) {}

  executor_type get_executor() const { return executor_; }
  void non_blocking(bool, error_code&) {}
  tcp::endpoint local_endpoint(error_code&) const { return {asio::ip::make_address("127.0.0.1"), 8080}; }
  tcp::endpoint remote_endpoint(error_code&) const { return {asio::ip::make_address("127.0.0.1"), 50000}; }
  void cancel() {}  // nothing is ever pending
  // Every piece has arrived and the stream ends after them.
  bool PeerEnded(error_code& ec) const {
    ec = asio::error::eof;
    return wire_->piece > wire_->cuts.size();
  }
  void close(error_code&) { ++wire_->closes; }
  Wire& wire() { return *wire_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return Read(buffers, false, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    if (wire_->roomOnlyAfterWait) {
      ec = asio::error::would_block;
      return 0;
    }
    return Write(buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          error_code ec;
          const std::size_t n = Read(bufs, true, ec);
          asio::post(executor_, asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }
  template <class Token>
  auto async_wait(asio::socket_base::wait_type, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          Wire& w = *wire_;
          while (w.pos == w.Arrived() && w.piece <= w.cuts.size()) ++w.piece;
          asio::post(executor_, asio::append(std::move(handler), error_code{}));
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          const std::size_t n = Write(bufs);
          asio::post(executor_, asio::append(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  std::size_t Read(const Buffers& buffers, bool wait, error_code& ec) {
    Wire& w = *wire_;
    ec = {};
    if (wait) {
      while (w.pos == w.Arrived() && w.piece <= w.cuts.size()) ++w.piece;
      if (w.pos == w.input.size()) {
        ec = asio::error::eof;
        return 0;
      }
    } else if (w.pos == w.Arrived()) {
      // Once every piece has arrived and been read, the stream has ended.
      if (w.piece > w.cuts.size() && w.pos == w.input.size()) {
        ec = asio::error::eof;
      } else {
        ec = asio::error::would_block;
      }
      return 0;
    }
    const std::size_t n = std::min({w.Arrived() - w.pos, w.readMax, asio::buffer_size(buffers)});
    asio::buffer_copy(buffers, asio::buffer(w.input.substr(w.pos, n)));
    w.pos += n;
    return n;
  }

  template <class Buffers>
  std::size_t Write(const Buffers& buffers) {
    std::string bytes(asio::buffer_size(buffers), '\0');
    asio::buffer_copy(asio::buffer(bytes), buffers);
    const std::size_t n = std::min(bytes.size(), wire_->writeMax);
    wire_->written.append(bytes, 0, n);
    return n;
  }

  executor_type executor_;
  Wire* wire_;
};

// After a close frame went out the connection closes by lingering; the stream records it.
void LingeringCloseDetached(PacedStream stream) { ++stream.wire().lingeringCloses; }

// Everything that came out of one connection, read until its first read failure.
struct Outcome {
  std::vector<std::string> messages;  // "text:" or "binary:" and the payload
  std::string written;                // every byte the connection wrote
  std::string error;                  // the read failure
  bool lingered = false;              // closed by lingering (a close frame went out) or at once
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.messages.size() << " messages, written " << ::testing::PrintToString(o.written) << ", error \"" << o.error
      << "\", " << (o.lingered ? "lingered" : "closed");
}

std::string Frame(int opcode, std::string_view payload) {
  return std::string{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())} + std::string(payload);
}

std::string CloseFrame(int code, std::string_view reason) {
  if (code == 1005) return Frame(0x8, "");
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return Frame(0x8, payload + std::string(reason));
}

// What the frame parser's events for a stream call for from the connection: messages in order,
// pings answered, and the first close or protocol error answered and reported; a stream that just
// ends fails the next read with an abnormal closure.
Outcome Expected(const Case& c) {
  Outcome out;
  for (const std::string& event : c.events) {
    const std::string kind = event.substr(0, event.find(':'));
    const std::string rest = event.substr(kind.size() + 1);
    if (kind == "text" || kind == "binary") {
      out.messages.push_back(event);
    } else if (kind == "ping") {
      out.written += Frame(0xA, rest);
    } else if (kind == "close") {
      const int code = std::stoi(rest.substr(0, rest.find(':')));
      out.error = platform::websocket::CloseErrorText(code, rest.substr(rest.find(':') + 1));
      out.written += CloseFrame(code, "");
      out.lingered = true;
      return out;
    } else if (kind == "error") {
      const std::string reason = rest.substr(0, rest.rfind(':'));
      const int code = std::stoi(rest.substr(rest.rfind(':') + 1));
      out.error = "websocket: " + reason;
      out.written += CloseFrame(code, code == 1002 ? reason : "");
      out.lingered = true;
      return out;
    }
  }
  out.error = "websocket: close 1006 (abnormal closure): unexpected EOF";
  return out;
}

// How the connection is read: by ReadMessage alone, or as the gateway does between messages:
// TryReadMessage on what has arrived, a readiness wait when it finds nothing, and ReadMessage to
// go on whenever it hands over.
enum class Reading { Awaited, Polled };

Outcome Drive(const Case& c, Wire wire, Reading reading = Reading::Awaited) {
  asio::io_context io;
  wire.input = c.input;
  Outcome out;
  bool done = false;
  {
    BasicConn<PacedStream> conn(PacedStream(io.get_executor(), wire), c.limit, 4096);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Message message;
          bool sameTurn = false;
          for (;;) {
            if (reading == Reading::Polled) {
              using Poll = BasicConn<PacedStream>::Poll;
              const Poll poll = conn.TryReadMessage(message, sameTurn);
              sameTurn = true;
              if (poll == Poll::Yield) {
                conn.NewTurn();
                sameTurn = false;
                continue;
              }
              if (poll == Poll::Wait && message.payload.empty()) {
                // The readiness wait: the next piece arrives.
                while (wire.pos == wire.Arrived() && wire.piece <= wire.cuts.size()) ++wire.piece;
                sameTurn = false;
                continue;
              }
              if (poll == Poll::Message) {
                out.messages.push_back((message.type == MessageType::Text ? "text:" : "binary:") + message.payload);
                message.payload.clear();
                continue;
              }
              // What it handed over stays handed over until ReadMessage has gone on with it.
              if (poll == Poll::Slow) {
                EXPECT_EQ(conn.TryReadMessage(message, true), Poll::Slow);
              }
            }
            if (platform::Error err = co_await conn.ReadMessage(message, reading == Reading::Polled)) {
              out.error = *err;
              conn.Close();
              co_return;
            }
            out.messages.push_back((message.type == MessageType::Text ? "text:" : "binary:") + message.payload);
            message.payload.clear();
            sameTurn = false;
          }
        },
        [&](std::exception_ptr e) {
          done = true;
          if (e) std::rethrow_exception(e);
        });
    io.run();  // the in-memory stream ends every operation; a hang is a fault, caught by the test time-out
  }
  EXPECT_TRUE(done) << "the reads did not end";
  EXPECT_EQ(wire.closes + wire.lingeringCloses, 1);
  out.written = wire.written;
  out.lingered = wire.lingeringCloses == 1;
  return out;
}

class ConnPaced : public ::testing::TestWithParam<Case> {};

TEST_P(ConnPaced, SameOutcomeHoweverTheBytesArrive) {
  const Case& c = GetParam();
  const Outcome expected = Expected(c);
  ASSERT_EQ(Drive(c, Wire{}), expected) << "whole";
  for (std::size_t at = 0; at <= c.input.size(); ++at) {
    ASSERT_EQ(Drive(c, Wire{.cuts = {at}}), expected) << "split at " << at;
  }
  ASSERT_EQ(Drive(c, Wire{.readMax = 1, .writeMax = 1}), expected) << "one byte per read and per write";
}

TEST_P(ConnPaced, SameOutcomeWhenReadWithoutWaitingBetweenMessages) {
  const Case& c = GetParam();
  const Outcome expected = Expected(c);
  ASSERT_EQ(Drive(c, Wire{}, Reading::Polled), expected) << "whole";
  for (std::size_t at = 0; at <= c.input.size(); ++at) {
    ASSERT_EQ(Drive(c, Wire{.cuts = {at}}, Reading::Polled), expected) << "split at " << at;
  }
  ASSERT_EQ(Drive(c, Wire{.readMax = 1, .writeMax = 1}, Reading::Polled), expected)
      << "one byte per read and per write";
}

INSTANTIATE_TEST_SUITE_P(Frames, ConnPaced, ::testing::ValuesIn(wsframes::Cases()), wsframes::TestName);

std::string BinaryHead(std::size_t size) {
  if (size <= 125) return {'\x82', static_cast<char>(size)};
  if (size <= 65535) return {'\x82', 126, static_cast<char>(size >> 8), static_cast<char>(size)};
  std::string head{'\x82', 127};
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>(size >> (8 * i)));
  return head;
}

// A reply is one frame however few bytes the stream takes per write: the write tried at once and
// the rest waited for join up exactly, in every length form.
TEST(ConnPacedWrites, RepliesGoOutWholeHoweverFewBytesEachWriteTakes) {
  for (bool roomOnlyAfterWait : {false, true}) {
    for (std::size_t writeMax : {std::size_t{1}, std::size_t{3}, kAny}) {
      for (std::size_t size :
           {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{4092}, std::size_t{65536}}) {
        asio::io_context io;
        Wire wire{.writeMax = writeMax, .roomOnlyAfterWait = roomOnlyAfterWait};
        BasicConn<PacedStream> conn(PacedStream(io.get_executor(), wire), 0, 4096);
        const std::string payload(size, 'r');
        std::vector<platform::Error> results;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              results.push_back(co_await conn.WriteRaw("raw"));
              results.push_back(co_await conn.WriteMessage(MessageType::Binary, payload));
            },
            asio::detached);
        io.run();  // the in-memory stream ends every operation; a hang is a fault, caught by the test time-out
        const std::string where = std::to_string(writeMax) + " bytes per write, " + std::to_string(size) + " bytes, " +
                                  (roomOnlyAfterWait ? "no room at once" : "room at once");
        EXPECT_EQ(results, (std::vector<platform::Error>{std::nullopt, std::nullopt})) << where;
        EXPECT_TRUE(wire.written == "raw" + BinaryHead(size) + payload) << where;
      }
    }
  }
}

namespace large {

using wsframes::Cont;
using wsframes::Frame;
using wsframes::Ping;
using wsframes::Text;

// Bytes that tell their position, so that a byte out of place shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::vector<Case> LargeCases() {
  const std::string big = Pattern(200'000);
  std::vector<Case> cases;
  cases.push_back({"one long frame", Text(big), {"text:" + big}});
  cases.push_back({"a 64-bit length",
                   Frame({.opcode = 0x2, .lengthForm = 127}, big.substr(0, 70'000)),
                   {"binary:" + big.substr(0, 70'000)}});
  std::string fragments;
  for (std::size_t i = 0; i < 20; ++i) {
    const std::string part = big.substr(i * 10'000, 10'000);
    fragments += i == 0 ? Text(part, false) : Cont(part, i == 19);
    if (i == 9) fragments += Ping("p");
  }
  cases.push_back({"20 fragments of 10,000 bytes, a ping among them",
                   fragments + Text("next"),
                   {"ping:p", "text:" + big, "text:next"}});
  std::string tiny = Text("x", false);
  for (int i = 0; i < 4'999; ++i) tiny += Cont("y", false);
  tiny += Cont("z");
  cases.push_back(
      {"5,000 one-byte fragments", tiny + Text("next"), {"text:x" + std::string(4'999, 'y') + "z", "text:next"}});
  return cases;
}

// Long payloads (read into the message's store) and many fragments come out whole, in order, the
// same way however the bytes arrive and whichever way the connection is read.
TEST(ConnPacedLarge, LongAndManyFragmentMessagesComeOutWholeHoweverTheBytesArrive) {
  for (const Case& c : LargeCases()) {
    const Outcome expected = Expected(c);
    for (Reading reading : {Reading::Awaited, Reading::Polled}) {
      const std::string how = std::string(c.name) + (reading == Reading::Polled ? ", polled" : ", awaited");
      EXPECT_EQ(Drive(c, Wire{}, reading), expected) << how << ", whole";
      EXPECT_EQ(Drive(c, Wire{.readMax = 1000}, reading), expected) << how << ", 1,000 bytes per read";
      EXPECT_EQ(Drive(c, Wire{.cuts = {7, 16'390, c.input.size() * 2 / 3}}, reading), expected)
          << how << ", in four pieces";
    }
  }
}

// Bytes the process's allocator has handed out and not yet taken back.
std::size_t InUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What an unfinished message holds follows the bytes that arrived, never the length its frames
// announce, and everything goes back when the connection ends.
TEST(ConnPacedLarge, AnUnfinishedMessageHoldsTheBytesThatCameNotTheLengthAnnounced) {
  const std::string announced30MiB = wsframes::Frame({.opcode = 0x1}, "").substr(0, 1) +
                                     std::string("\xFF\x00\x00\x00\x00\x01\xE0\x00\x00\x37\xFA\x21\x3D", 13);
  std::string tiny = Text("x", false);
  for (int i = 0; i < 50'000; ++i) tiny += Cont("y", false);
  struct Row {
    const char* name;
    std::string input;
    std::size_t payload;  // payload bytes in the input
  };
  const std::vector<Row> rows = {
      {"only the head of a frame announcing 30 MiB", announced30MiB, 0},
      {"100,000 bytes of a frame announcing 30 MiB", announced30MiB + Pattern(100'000), 100'000},
      {"50,001 one-byte fragments", tiny, 50'001},
  };
  // The store's spare room is at most what it holds (and its first block, 4 KiB); a few hundred
  // bytes more for the bookkeeping.
  constexpr std::size_t kSlack = 8 * 1024;
  // The first pass fills the loop thread's stocks (spare buffers kept by design); the second is
  // measured.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Row& row : rows) {
      asio::io_context io;
      Wire wire{.input = row.input, .cuts = {}};
      const std::size_t before = InUse();
      {
        BasicConn<PacedStream> conn(PacedStream(io.get_executor(), wire), 32u * 1024 * 1024, 4096);
        Message message;
        wire.piece = 1;  // everything has arrived
        using Poll = BasicConn<PacedStream>::Poll;
        Poll poll;
        do {
          conn.NewTurn();
          poll = conn.TryReadMessage(message, false);
        } while (poll == Poll::Yield);
        EXPECT_EQ(poll, Poll::Wait) << row.name;
        EXPECT_EQ(wire.pos, row.input.size()) << row.name;
        EXPECT_TRUE(message.payload.empty()) << row.name;
        const std::size_t held = InUse() - before;
        if (pass == 1) {
          EXPECT_LE(held, 2 * row.payload + kSlack) << row.name;
        }
      }
      if (pass == 1) {
        EXPECT_LE(InUse(), before + 256) << row.name << ": given back when the connection ends";
      }
    }
  }
}

// A connection that always has bytes waiting reads a bounded share per turn of its loop: polled,
// it hands the turn back (Yield); reading a long message in its coroutine, it lets the loop's other
// handlers run before it goes on.
TEST(ConnPacedTurns, AConnectionWhoseBytesNeverRunOutLeavesItsLoopToOthers) {
  using Poll = BasicConn<PacedStream>::Poll;
  constexpr std::size_t kShare = BasicConn<PacedStream>::kTurnShare;
  std::string small;
  for (int i = 0; i < 4'000; ++i) small += Text(Pattern(100));
  const std::string big = Text(Pattern(4 * 1024 * 1024));
  for (const std::string* input : std::vector<const std::string*>{&small, &big}) {
    asio::io_context io;
    Wire wire{.input = *input};
    wire.piece = 1;  // everything has arrived
    BasicConn<PacedStream> conn(PacedStream(io.get_executor(), wire), 0, 4096);
    Message message;
    Poll poll;
    while ((poll = conn.TryReadMessage(message, true)) == Poll::Message) message.payload.clear();
    EXPECT_EQ(poll, Poll::Yield);
    EXPECT_GE(wire.pos, kShare / 2);
    EXPECT_LE(wire.pos, 2 * kShare);
  }
  asio::io_context io;
  Wire wire{.input = big};
  wire.piece = 1;
  BasicConn<PacedStream> conn(PacedStream(io.get_executor(), wire), 0, 4096);
  std::vector<std::size_t> othersRanAt;  // bytes read by the connection when another handler ran
  std::function<void()> other = [&] {
    othersRanAt.push_back(wire.pos);
    if (wire.pos < wire.input.size()) asio::post(io, other);
  };
  std::size_t got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Message message;
        EXPECT_EQ(co_await conn.ReadMessage(message), std::nullopt);
        got = message.payload.size();
      },
      asio::detached);
  asio::post(io, other);
  io.run();
  EXPECT_EQ(got, 4u * 1024 * 1024);
  ASSERT_GE(othersRanAt.size(), 4u * 1024 * 1024 / (2 * kShare));
  for (std::size_t i = 1; i < othersRanAt.size(); ++i)
    EXPECT_LE(othersRanAt[i] - othersRanAt[i - 1], 2 * kShare);
}

// Past the process memory budget an unfinished message waits: its connection reads nothing more
// until room comes, then goes on; a message that could never fit is refused with close 1009.
TEST(ConnPacedBudget, AMessageThatCannotGrowWaitsForRoomOrIsRefusedWhenItNeverFits) {
  const std::size_t ceiling = platform::MemoryBudget::SetCeiling(1024 * 1024);
  // The first page has sent 300,000 bytes of a message of 1 MiB and holds them; the second sends a
  // whole message of 300,000 bytes, which does not fit beside them in the messages' part of the
  // budget (three quarters).
  const std::string first = Text(Pattern(1024 * 1024)).substr(0, 14 + 300'000);
  const std::string second = Text(Pattern(300'000));
  asio::io_context io;
  Wire a{.input = first};
  Wire b{.input = second, .cuts = {second.size()}};  // everything has arrived; the page stays
  a.piece = b.piece = 1;
  auto holder = std::make_unique<BasicConn<PacedStream>>(PacedStream(io.get_executor(), a), 0, 4096);
  using Poll = BasicConn<PacedStream>::Poll;
  Message message;
  Poll poll;
  while ((poll = holder->TryReadMessage(message, false)) == Poll::Yield) holder->NewTurn();
  ASSERT_EQ(poll, Poll::Wait);
  ASSERT_EQ(a.pos, first.size());

  BasicConn<PacedStream> waiter(PacedStream(io.get_executor(), b), 0, 4096);
  std::optional<Message> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Message m;
        EXPECT_EQ(co_await waiter.ReadMessage(m), std::nullopt);
        got = std::move(m);
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got) << "no room: the second page waits";
  const std::size_t readWhileWaiting = b.pos;
  EXPECT_LT(readWhileWaiting, second.size());
  io.run_for(std::chrono::milliseconds(60));
  EXPECT_EQ(b.pos, readWhileWaiting) << "nothing more is read while it waits";
  holder.reset();  // the first page leaves: its share goes back
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, Pattern(300'000));

  // A page that leaves while its message waits for room ends its connection at once (an abnormal
  // closure, as when it ends in the middle of a frame), without waiting for the room.
  const std::string third = Text(Pattern(1024 * 1024)).substr(0, 14 + 400'000);
  Wire c{.input = third, .cuts = {third.size()}};
  c.piece = 1;
  std::optional<platform::Error> leftWith;
  {
    auto other = std::make_unique<BasicConn<PacedStream>>(PacedStream(io.get_executor(), a), 0, 4096);
    a.pos = 0;
    while ((poll = other->TryReadMessage(message, false)) == Poll::Yield) other->NewTurn();
    BasicConn<PacedStream> leaving(PacedStream(io.get_executor(), c), 0, 4096);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { Message m; leftWith = co_await leaving.ReadMessage(m); }, asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(leftWith) << "the page is still there: its message waits";
    c.piece = 2;  // the page has gone
    io.run_for(std::chrono::milliseconds(60));
    EXPECT_EQ(leftWith, platform::Error("websocket: close 1006 (abnormal closure): unexpected EOF"));
  }

  const Case tooBig{
      "a message larger than the messages' part of the budget", Text(Pattern(900'000)), {"error:read limit exceeded:1009"}};
  EXPECT_EQ(Drive(tooBig, Wire{}), Expected(tooBig));
  EXPECT_EQ(Drive(tooBig, Wire{}, Reading::Polled), Expected(tooBig));
  platform::MemoryBudget::SetCeiling(ceiling);
}

}  // namespace large

}  // namespace
