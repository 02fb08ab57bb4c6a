#pragma once
// One WebSocket connection on the server side, after the handshake: reads whole data messages
// (answering pings and closes from inside the read), writes messages as single frames, and closes.
// A connection belongs to one owner at a time: reads and writes never overlap. Its asynchronous
// operations take a completion handler (or any Asio completion token: use_awaitable by default).
//
// The connection runs over a stream type, so that tests can drive it with reads of any size. The
// network connection is a TCP socket (`Conn`, built once in Conn.cpp); a stream offers what the
// socket does:
//  - async_read_some, async_write_some and get_executor (an Asio stream);
//  - read_some(buffer, ec) and write_some(buffers, ec) that never wait: would_block when nothing
//    can move (non_blocking(true, ec) is called once to make them so);
//  - cancel(), close(ec), and local_endpoint(ec) / remote_endpoint(ec) as TCP endpoints (for the
//    texts of network errors);
//  - LingeringCloseDetached(Stream), found by argument-dependent lookup, to close after a close
//    frame went out (platform::http's for TCP sockets).
// ConnImpl.hpp holds the definitions, ConnOps.hpp those of the asynchronous operations.
#include <algorithm>
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Error.hpp"
#include "platform/LoopSocket.hpp"
#include "platform/websocket/Frame.hpp"
#include "platform/websocket/FrameParser.hpp"
#include "platform/websocket/MessageStore.hpp"
#include "platform/websocket/ReadBuffer.hpp"
#include "platform/websocket/WaitAllocator.hpp"

namespace platform::websocket {

struct Message {
  MessageType type = MessageType::Text;
  std::string payload;
};

template <class Stream>
class BasicConn {
 public:
  // readLimit bounds one incoming message (0: no bound); readBufferSize is the size of the staging
  // buffer taken from a per-thread pool only while bytes are being read.
  BasicConn(Stream socket, std::uint64_t readLimit, std::size_t readBufferSize);
  BasicConn(const BasicConn&) = delete;
  BasicConn& operator=(const BasicConn&) = delete;
  // Moved only while no operation is under way on it (a new owner takes it over).
  BasicConn(BasicConn&&) = default;

  // Reads the next whole data message into `message` (its payload replaced), fragments joined, and
  // completes with `void(platform::Error)`. Pings are answered with pongs and pongs dropped on the
  // way. A close from the peer is answered, and the read fails with its close text; a protocol
  // error is answered with close 1002 and fails the read with "websocket: " + reason; a message
  // above the read limit with close 1009 and "websocket: read limit exceeded".
  // An unfinished message is held by the connection itself (its bytes, never the length its frames
  // announce), so `message` is only ever given a whole one. `continuing`: the payload is not
  // cleared first (the read goes on from what TryReadMessage left). The completion may come inside
  // the call, when what was already read holds the message or the failure.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto ReadMessage(Message& message, bool continuing = false, Token&& token = Token{}) {
    return boost::asio::async_initiate<Token, void(platform::Error)>(
        [this](auto handler, Message* m, bool c) { this->StartRead(*m, c, std::move(handler)); }, token, &message,
        continuing);
  }

  // What a read that must not wait found.
  enum class Poll : std::uint8_t {
    Message,  // a whole data message is in `message`
    Wait,     // nothing more has arrived; no answer is due: wait until the socket is readable
    Slow,     // the next step waits or writes (a control frame to answer, a failure to report, an
              // unfinished message waiting for room in the process memory budget):
              // ReadMessage(message, true, ...) goes on from here
    Yield,    // this turn's share of reading is spent: call again (not in the same turn) once the
              // loop's other handlers have run
  };
  // Reads what has already arrived, without waiting, and parses it; a whole message is appended to
  // `message` (the caller clears it between messages), the part of an unfinished one stays with
  // the connection. A turn reads at most a bounded share, then Yield. `sameTurn`: no other handler
  // of the loop ran since this connection's previous call, so a read that found fewer bytes than it
  // had room for still tells that nothing more has arrived (a readiness wait armed now cannot miss
  // bytes); a call without it begins a new turn, whose share is whole.
  Poll TryReadMessage(Message& message, bool sameTurn);
  // Bytes a connection reads in one turn of its loop before it lets the loop's other connections
  // have theirs: a page that always has bytes waiting does not keep the loop thread (see
  // CountRead).
  static constexpr std::size_t kTurnShare = 256 * 1024;
  static constexpr std::size_t kTurnUnit = 4 * 1024;
  // A new turn of the loop for this connection begins (its share of reading is whole again).
  void NewTurn() { turnUnits_ = 0; }
  // Calls `handler(error_code)` once bytes (or the end) can be read, without a coroutine. Right
  // after TryReadMessage returned Wait, in the same handler: when what was read and written since
  // proves the input empty, a loop socket waits without re-registering itself with the reactor.
  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    if constexpr (requires { socket_.AsyncWaitReadable(std::forward<Handler>(handler)); }) {
      socket_.AsyncWaitReadable(std::forward<Handler>(handler));
    } else {
      socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
    }
  }

  // Work that waits on other things is about to start for the message TryReadMessage just returned
  // (in the same handler), and nothing is read until it ends: when nothing is held, a loop socket
  // keeps what the reads of this handler proved about its input (see LoopSocket::MarkInputEmpty).
  void MarkInputEmpty() {
    if constexpr (requires { socket_.MarkInputEmpty(); }) {
      if (AtRest()) socket_.MarkInputEmpty();
    }
  }
  // After that work, with its reply written: whether the connection may wait with
  // AsyncWaitReadableSinceMark instead of reading first.
  bool InputMarkedEmpty() const {
    if constexpr (requires { socket_.MarkedEmpty(); }) {
      return AtRest() && socket_.MarkedEmpty();
    } else {
      return false;
    }
  }
  // Calls `handler(error_code)` once bytes (or the end) can be read, without a coroutine, when
  // InputMarkedEmpty() (at once when a readiness event came since the mark).
  template <class Handler>
  void AsyncWaitReadableSinceMark(Handler&& handler) {
    if constexpr (requires { socket_.AsyncWaitReadableSinceMark(std::forward<Handler>(handler)); }) {
      socket_.AsyncWaitReadableSinceMark(std::forward<Handler>(handler));
    } else {
      socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
    }
  }

  // Writes one final, unmasked frame, and completes with `void(platform::Error)` once the peer has
  // taken its bytes (inside the call when the socket took them at once).
  template <class Token = boost::asio::use_awaitable_t<>>
  auto WriteMessage(MessageType type, std::string_view payload, Token&& token = Token{}) {
    return boost::asio::async_initiate<Token, void(platform::Error)>(
        [this, type, payload](auto handler) {
          std::size_t sent = 0;
          platform::Error err = WriteMessageNow(type, payload, sent);
          if (err || sent == FrameSize(payload.size())) return std::move(handler)(std::move(err));
          StartWriteRest(type, payload, sent, std::move(handler));
        },
        token);
  }
  // The same in two steps: WriteMessageNow writes what the socket takes at once and tells how many
  // bytes of the frame went (all of them, most often); WriteMessageRest waits for the peer to take
  // the rest (`payload` lives until it completes), and completes with `void(platform::Error)`.
  platform::Error WriteMessageNow(MessageType type, std::string_view payload, std::size_t& sent);
  template <class Token = boost::asio::use_awaitable_t<>>
  auto WriteMessageRest(MessageType type, std::string_view payload, std::size_t sent, Token&& token = Token{}) {
    return boost::asio::async_initiate<Token, void(platform::Error)>(
        [this, type, payload, sent](auto handler) { this->StartWriteRest(type, payload, sent, std::move(handler)); }, token);
  }
  // The bytes of the frame of a payload: its head (2, 4 or 10 bytes, as EncodeFrameHead makes it)
  // and the payload.
  static constexpr std::size_t FrameSize(std::size_t payloadSize) {
    return (payloadSize <= 125 ? 2 : payloadSize <= 0xFFFF ? 4 : 10) + payloadSize;
  }

  // Writes bytes outside any frame: the handshake response, before the first frame.
  boost::asio::awaitable<platform::Error> WriteRaw(std::string_view bytes);

  // Closes the network connection at once; no close frame is sent or awaited. After a close frame
  // went out, the connection stops writing and drains its input for up to a second first, so that
  // the frame is not lost to a reset.
  void Close();

  Stream& socket() { return socket_; }
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
  // Between messages with nothing held (no byte read and not parsed, no control answer, failure or
  // wait for room pending): the connection can go on over another socket on the same descriptor.
  bool Movable() const { return AtRest() && !rare_; }

 private:
  // What a connection holds only now and then, allocated while it holds any of it.
  struct Rare {
    MessageStore store;                   // the unfinished message's bytes, while there are any
    std::optional<std::string> writeErr;  // once a write broke off, every later write fails with it
    FrameHead restHead{};                 // the head of a frame whose rest is being written
    // A message waiting for room in the process memory budget looks again when it runs out.
    std::optional<boost::asio::steady_timer> roomTimer;
  };
  // What the buffered bytes call for next.
  enum class Step : std::uint8_t { Message, Ping, Close, Fail, NeedMore };
  struct ControlResult {
    platform::Error error;
    // The close handshake had begun: the answer is not due. Writes never overlap on a connection,
    // so a control frame's turn to write always comes; a write that does not finish within its
    // second is a network failure.
    bool ignorable = false;
  };
  // A control frame's bytes, and how many of them the socket took.
  struct ControlFrame {
    std::array<char, 2 + kMaxControlPayload> bytes;
    std::size_t size = 0;
    std::size_t sent = 0;
  };
  template <class Handler>
  struct ReadOp;
  template <class Handler>
  struct ControlWriteOp;
  template <class Handler>
  struct WriteRestOp;

  // Nothing read is left to parse or answer: the next bytes start a new frame.
  bool AtRest() const {
    return !buffer_.holding() && pending_ == Step::NeedMore && !deferredErr_ && parser_.dataRemaining() == 0;
  }
  // Parses `bytes` (no I/O) and reports what they call for and how many were taken; data payload
  // is appended to the message, or is already in the store's room (`inPlace`). Whenever it returns
  // before the message is whole, what the message gathered moves to the store; once the message is
  // whole, the store's part goes before it.
  Step Advance(Message& message, std::span<char> bytes, bool inPlace, std::size_t& used);
  // What a read's outcome means: an error with no bytes ends the read; one met after bytes is
  // reported once they are parsed.
  platform::Error Landed(const boost::system::error_code& ec, std::size_t n);
  Step ParseBuffered(Message& message);  // parses the read buffer and consumes what was taken
  void Spill(Message& message);
  // Whether the next read may bring more of an open message: the store has room for what a read
  // brings within the process budget (Yes), or not now (Wait), or never: the message alone would
  // pass the part of the budget that messages may use.
  enum class ReadRoom : std::uint8_t { Yes, Wait, Never };
  ReadRoom RoomToRead();
  // TryReadMessage's part for a message that is open (kept out of the path of a small message):
  // what to return (the Poll values), to read as usual, or to go on after a read into the store.
  enum class OpenRead : std::uint8_t {
    Message = static_cast<std::uint8_t>(Poll::Message),
    Wait = static_cast<std::uint8_t>(Poll::Wait),
    Slow = static_cast<std::uint8_t>(Poll::Slow),
    Usual = 16,
    Again,
  };
  [[gnu::noinline]] OpenRead TryReadOpenMessage(Message& message);
  Rare& Held() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
  }
  void DropStore() {
    if (!rare_) return;
    rare_->store.Clear();
    if (!rare_->writeErr) rare_.reset();
  }
  const std::string* WriteErr() const { return rare_ && rare_->writeErr ? &*rare_->writeErr : nullptr; }
  // The share of reading of one turn: bytes in units of kTurnUnit, each read counted at least one
  // (a read that drained the socket is not counted: the turn's reading ends with it). A read comes
  // only while the share is not spent and takes at most kTurnShare: the count stays below twice the
  // share's units.
  void CountRead(std::size_t n) { turnUnits_ = static_cast<std::uint8_t>(turnUnits_ + 1 + n / kTurnUnit); }
  bool TurnSpent() const { return turnUnits_ >= kTurnShare / kTurnUnit; }
  // A long payload is read straight into the store: PayloadRoom() gives the room for the next read
  // (at most the rest of the frame), TookPayload() parses the n bytes that came there, telling
  // whether the message is complete.
  boost::asio::mutable_buffer PayloadRoom(Message& message);
  bool TookPayload(Message& message, boost::asio::mutable_buffer room, std::size_t n);
  platform::Error ReadError(const boost::system::error_code& ec) const;
  // The asynchronous operations' parts (ConnOps.hpp): a read that goes on until a whole message
  // or a failure, a control frame that the socket did not take at once (allowed one second), and
  // the rest of a write that did not go at once.
  template <class Handler>
  void StartRead(Message& message, bool continuing, Handler handler);
  template <class Handler>
  void StartControlRest(Opcode opcode, const ControlFrame& frame, Handler handler);
  template <class Handler>
  void StartWriteRest(MessageType type, std::string_view payload, std::size_t sent, Handler handler);
  template <class Handler>
  void StartWriteRest(std::string_view first, std::string_view second, std::size_t sent, Handler handler);
  // Writes a control frame as far as the socket takes it at once: true when that is the end of it
  // (`result` tells how it went); false when the rest waits (StartControlRest).
  bool TryWriteControl(Opcode opcode, std::string_view payload, ControlFrame& frame, ControlResult& result);
  // The close frame's answer to the step a read met, and the read's failure after it.
  platform::Error ClosingAnswer(Step step, std::string& payload);
  // A write of two parts: WriteNow tries it without waiting and tells how many bytes went (all of
  // them, most often); StartWriteRest waits for the peer to take the rest. A failure breaks every
  // later write.
  platform::Error WriteNow(std::string_view first, std::string_view second, std::size_t& sent);
  // What the connection holds only now and then is let go once none of it is needed.
  void ReleaseRare() {
    if (rare_ && !rare_->writeErr && rare_->store.size() == 0 && !rare_->roomTimer) rare_.reset();
  }
  std::string NetError(std::string_view op, const boost::system::error_code& ec) const;
  // Records a failed write: this and every later write fail with its text.
  platform::Error WriteFailed(const boost::system::error_code& ec);

  // An idle connection is mostly this object: its members are laid out without gaps.
  Stream socket_;
  boost::asio::ip::tcp::endpoint remote_;
  Step pending_ = Step::NeedMore;  // a control step TryReadMessage met, for ReadMessage to answer
  bool drained_ = false;           // the last read found fewer bytes than it had room for
  bool closeSent_ = false;
  std::uint8_t turnUnits_ = 0;  // what this turn of the loop has read (see TurnSpent)
  FrameParser parser_;
  ReadBuffer buffer_;  // bytes read and not yet parsed; holds no memory while the connection waits
  std::unique_ptr<Rare> rare_;
  boost::system::error_code deferredErr_;  // a read failure met after bytes that are still to parse
};

// The network connection of a gateway connection.
using platform::LoopSocket;
// Moves an accepted socket (of an io_context) onto that io_context's own executor; on failure the
// socket is closed and the error told.
std::optional<LoopSocket> ToLoopSocket(boost::asio::ip::tcp::socket socket, boost::system::error_code& ec);

using Conn = BasicConn<LoopSocket>;
extern template class BasicConn<LoopSocket>;

}  // namespace platform::websocket

#include "platform/websocket/ConnOps.hpp"
