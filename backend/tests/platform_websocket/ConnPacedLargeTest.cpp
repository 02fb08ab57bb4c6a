// The connection over an in-memory stream with long messages, many fragments, a loop that others share
// and a memory budget that runs short: what comes out is the same however the bytes arrive.
#include "PacedStream.hpp"

using namespace paced_testing;

namespace {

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
