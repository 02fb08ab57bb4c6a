// The connection itself over the frame parser's table of client byte streams, with the bytes
// arriving whole, in two pieces split at every offset, and one byte per read (replies then taken
// one byte per write): the same messages, the same answers on the wire and the same read failure
// must come out however the bytes arrive.
#include "PacedStream.hpp"

using namespace paced_testing;

namespace {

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

}  // namespace
