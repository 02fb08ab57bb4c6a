#pragma once
// A connection driven over an in-memory stream that hands the bytes over in the pieces a test
// chooses and takes replies as few bytes per write as it is told, and what the connection did with it.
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

namespace paced_testing {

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
inline void LingeringCloseDetached(PacedStream stream) { ++stream.wire().lingeringCloses; }

// Everything that came out of one connection, read until its first read failure.
struct Outcome {
  std::vector<std::string> messages;  // "text:" or "binary:" and the payload
  std::string written;                // every byte the connection wrote
  std::string error;                  // the read failure
  bool lingered = false;              // closed by lingering (a close frame went out) or at once
  bool operator==(const Outcome&) const = default;
};

inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.messages.size() << " messages, written " << ::testing::PrintToString(o.written) << ", error \"" << o.error
      << "\", " << (o.lingered ? "lingered" : "closed");
}

inline std::string Frame(int opcode, std::string_view payload) {
  return std::string{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())} + std::string(payload);
}

inline std::string CloseFrame(int code, std::string_view reason) {
  if (code == 1005) return Frame(0x8, "");
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return Frame(0x8, payload + std::string(reason));
}

// What the frame parser's events for a stream call for from the connection: messages in order,
// pings answered, and the first close or protocol error answered and reported; a stream that just
// ends fails the next read with an abnormal closure.
inline Outcome Expected(const Case& c) {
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

inline Outcome Drive(const Case& c, Wire wire, Reading reading = Reading::Awaited) {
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

}  // namespace paced_testing
