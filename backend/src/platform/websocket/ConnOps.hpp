#pragma once
// The asynchronous operations of BasicConn (Conn.hpp), as completion handlers: the read that goes
// on until a whole message or a failure, the control frame that the socket did not take at once,
// and the rest of a write that did not go at once. Each holds the handler it was given, whose
// associated allocator its waits use, and calls it once, inside the call when nothing had to wait.
#include <poll.h>
#include <sys/socket.h>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "platform/console/Console.hpp"
#include "platform/http/Panic.hpp"
#include "platform/text/Endpoint.hpp"
#include "platform/websocket/LoopBuffers.hpp"

namespace platform::websocket {

namespace asio = boost::asio;

namespace conn_detail {

// Runs a step of an operation resumed by its loop: a failure that escapes it is logged as a failed
// handler's, and the operation ends with it (its handler, and what the handler holds, go). The
// peer's address is a copy: the step may end the connection.
template <class F>
void Resumed(const boost::asio::ip::tcp::endpoint remote, F step) {
  try {
    step();
  } catch (...) {
    platform::console::LogQueued(
        platform::http::PanicLine(platform::text::EndpointText(remote), std::current_exception()));
  }
}

}  // namespace conn_detail

namespace conn_detail {

constexpr auto kControlWriteWait = std::chrono::seconds(1);
// How often a message waiting for room in the process memory budget looks again.
constexpr auto kRoomRetry = std::chrono::milliseconds(20);
// A data payload at least this long still to come is read straight into the message's store.
constexpr std::size_t kDirectReadMin = 16 * 1024;

// Reads of what has arrived before a connection that sent its close frame lingers.
constexpr int kDrainReads = 16;
constexpr std::size_t kDrainReadSize = 64 * 1024;

[[gnu::always_inline]] inline bool WouldBlock(const boost::system::error_code& ec) {
  return (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) && ec.category() == boost::system::system_category();
}

// Whether the peer has ended its side of the connection (or the connection failed), seen without
// reading: bytes it sent before may still wait unread. `ec`: the failure, or end of stream.
template <class Stream>
bool PeerEnded(Stream& socket, boost::system::error_code& ec) {
  if constexpr (requires { socket.PeerEnded(ec); }) {
    return socket.PeerEnded(ec);
  } else {
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    ec = err != 0 ? boost::system::error_code(err, boost::system::system_category())
                  : boost::system::error_code(asio::error::eof);
    return true;
  }
}

// A read that does not wait; a loop socket also notes what it leaves, for the wait after it.
template <class Stream>
std::size_t ReadNow(Stream& socket, boost::asio::mutable_buffer to, boost::system::error_code& ec) {
  if constexpr (requires { socket.ReadSome(to, ec); }) {
    return socket.ReadSome(to, ec);
  } else {
    return socket.read_some(to, ec);
  }
}

}  // namespace conn_detail

// One read, from where TryReadMessage left the connection (or from the start) to a whole message
// or a failure. Its waits (readable bytes, the loop's other connections after a spent share, room
// in the process budget, the rest of a control frame) each re-enter Run with the operation.
template <class Stream>
template <class Handler>
struct BasicConn<Stream>::ReadOp {
  BasicConn* conn;
  Message* message;
  Handler handler;
  Step answering = Step::NeedMore;  // the control step whose answer is being written
  platform::Error closing;          // the read's failure once a close frame's answer is out

  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }

  // After a wait: the loop's other handlers have run, a new turn of reading begins, and what the
  // reads before it proved about the input is gone.
  void operator()(const boost::system::error_code& = {}) {
    conn_detail::Resumed(conn->remote_, [this] {
      conn->NewTurn();
      if constexpr (requires { conn->socket_.ForgetInput(); }) conn->socket_.ForgetInput();
      Run(Step::NeedMore);
    });
  }
  // After the rest of a control frame.
  void operator()(const ControlResult& r) {
    conn_detail::Resumed(conn->remote_, [&] {
      if (Answered(r)) Run(Step::NeedMore);
    });
  }

  void Complete(platform::Error err) {
    Handler h = std::move(handler);
    std::move(h)(std::move(err));
  }

  // What the answer to `answering` leaves: true to read on; false once the read has completed.
  bool Answered(const ControlResult& r) {
    if (answering == Step::Ping) {
      conn->parser_.ReleaseControl();
      if (r.error && !r.ignorable) {
        Complete(r.error);
        return false;
      }
      return true;
    }
    // A close's answer: its failure is ignored, the read fails with the close's text.
    Complete(std::move(closing));
    return false;
  }

  // Answers a ping, a close or a protocol error: true to read on.
  bool Answer(Step step) {
    BasicConn& c = *conn;
    answering = step;
    ControlFrame frame;
    ControlResult r;
    bool done;
    if (step == Step::Ping) {
      done = c.TryWriteControl(Opcode::Pong, c.parser_.control(), frame, r);
    } else {
      std::string payload;
      closing = c.ClosingAnswer(step, payload);
      done = c.TryWriteControl(Opcode::Close, payload, frame, r);
    }
    if (done) return Answered(r);
    const Opcode opcode = step == Step::Ping ? Opcode::Pong : Opcode::Close;
    c.StartControlRest(opcode, frame, std::move(*this));
    return false;
  }

  // Waits until the socket is readable, then goes on.
  void WaitReadable() {
    Stream& socket = conn->socket_;
    socket.async_wait(asio::socket_base::wait_read, std::move(*this));
  }

  void Run(Step step) {
    BasicConn& c = *conn;
    for (;; step = Step::NeedMore) {
      if (step == Step::NeedMore) step = c.ParseBuffered(*message);
      if (step == Step::NeedMore) {
        // Every buffered byte is parsed.
        if (c.deferredErr_) return Complete(c.ReadError(std::exchange(c.deferredErr_, {})));
        if (c.TurnSpent()) {
          // The loop's other connections have their turn first.
          auto executor = c.socket_.get_executor();
          return asio::post(executor, std::move(*this));
        }
        if (const ReadRoom room = c.RoomToRead(); room != ReadRoom::Yes) {
          if (room == ReadRoom::Never) {
            // RFC 6455 7.4.1: 1009, a message too big to process.
            c.parser_.RefuseMessage();
            if (Answer(Step::Fail)) continue;
            return;
          }
          // Past the process budget the message waits: nothing more of it is read until room
          // comes, so only this page waits. A page that has gone meanwhile can never finish its
          // message: its connection ends as one that ends in the middle of a frame, and gives back
          // what it held.
          boost::system::error_code ended;
          if (conn_detail::PeerEnded(c.socket_, ended)) return Complete(c.ReadError(ended));
          std::optional<asio::steady_timer>& timer = c.Held().roomTimer;
          if (!timer) timer.emplace(c.socket_.get_executor());
          timer->expires_after(conn_detail::kRoomRetry);
          return timer->async_wait(std::move(*this));
        }
        boost::system::error_code ec;
        if (c.parser_.dataRemaining() >= conn_detail::kDirectReadMin) {
          // A long payload is read straight into the message's store.
          const asio::mutable_buffer room = c.PayloadRoom(*message);
          const std::size_t n = conn_detail::ReadNow(c.socket_, room, ec);
          if (conn_detail::WouldBlock(ec)) {
            c.TookPayload(*message, room, 0);
            return WaitReadable();
          }
          c.CountRead(n);
          const bool ended = c.TookPayload(*message, room, n);
          if (platform::Error err = c.Landed(ec, n)) return Complete(std::move(err));
          if (ended) return Complete(platform::Error{});
          continue;
        }
        if (c.buffer_.holding()) {
          // The unfinished part of a frame is held: the next bytes go after it.
          const std::size_t n = conn_detail::ReadNow(c.socket_, c.buffer_.prepare(), ec);
          if (conn_detail::WouldBlock(ec)) return WaitReadable();
          c.CountRead(n);
          c.buffer_.commit(n);
          if (platform::Error err = c.Landed(ec, n)) return Complete(std::move(err));
          continue;
        }
        // Nothing held: what has arrived is read into the loop's receive buffer and parsed there.
        // Only a read that found nothing arms a readiness wait, so that no buffer is held while the
        // connection waits.
        const std::span<char> rx = LoopReceiveBuffer(c.buffer_.size());
        const std::size_t n = conn_detail::ReadNow(c.socket_, asio::buffer(rx.data(), rx.size()), ec);
        if (conn_detail::WouldBlock(ec)) return WaitReadable();
        if (ec) return Complete(c.ReadError(ec));
        c.CountRead(n);
        std::size_t used = 0;
        step = c.Advance(*message, rx.first(n), false, used);
        c.buffer_.Keep(rx.data() + used, n - used);
        if (step == Step::NeedMore) continue;
      }
      if (step == Step::Message) return Complete(platform::Error{});
      if (!Answer(step)) return;
    }
  }
};

template <class Stream>
template <class Handler>
void BasicConn<Stream>::StartRead(Message& message, bool continuing, Handler handler) {
  drained_ = false;
  if (!continuing) message.payload.clear();
  ReadOp<Handler> op{this, &message, std::move(handler), Step::NeedMore, platform::Error{}};
  // A control step that TryReadMessage met is answered first.
  op.Run(std::exchange(pending_, Step::NeedMore));
}

// The rest of a control frame, allowed one second: then the socket's operations are cancelled and
// the write fails as timed out. The timer's handler holds the write weakly: it acts only while the
// write is still under way.
template <class Stream>
template <class Handler>
struct BasicConn<Stream>::ControlWriteOp {
  struct State {
    ControlFrame frame;
    asio::steady_timer timer;
    Stream* socket;
  };
  BasicConn* conn;
  Opcode opcode;
  std::shared_ptr<State> state;
  Handler handler;

  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }

  void operator()(boost::system::error_code ec, std::size_t) {
    state->timer.cancel();
    state.reset();
    if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
    conn_detail::Resumed(conn->remote_, [&] {
      ControlResult r;
      // The frame may be torn on the wire (part of it went out before the second ran out): the
      // write failed like any network write, and nothing follows it.
      if (ec) {
        r = ControlResult{conn->WriteFailed(ec), false};
      } else if (opcode == Opcode::Close) {
        conn->closeSent_ = true;
      }
      Handler h = std::move(handler);
      std::move(h)(r);
    });
  }
};

template <class Stream>
template <class Handler>
void BasicConn<Stream>::StartControlRest(Opcode opcode, const ControlFrame& frame, Handler handler) {
  using Op = ControlWriteOp<Handler>;
  auto state = std::make_shared<typename Op::State>(
      typename Op::State{frame, asio::steady_timer(socket_.get_executor(), conn_detail::kControlWriteWait), &socket_});
  state->timer.async_wait([write = std::weak_ptr<typename Op::State>(state)](const boost::system::error_code& ec) {
    if (ec) return;
    if (const auto s = write.lock()) s->socket->cancel();
  });
  const asio::const_buffer rest(state->frame.bytes.data() + frame.sent, frame.size - frame.sent);
  asio::async_write(socket_, rest, Op{this, opcode, std::move(state), std::move(handler)});
}

// The rest of a frame (or of raw bytes) that the socket did not take at once.
template <class Stream>
template <class Handler>
struct BasicConn<Stream>::WriteRestOp {
  BasicConn* conn;
  Handler handler;

  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }

  void operator()(const boost::system::error_code& ec, std::size_t) {
    conn_detail::Resumed(conn->remote_, [&] {
      platform::Error err;
      if (ec) {
        err = conn->WriteFailed(ec);
      } else {
        conn->ReleaseRare();
      }
      Handler h = std::move(handler);
      std::move(h)(std::move(err));
    });
  }
};

template <class Stream>
template <class Handler>
void BasicConn<Stream>::StartWriteRest(std::string_view first, std::string_view second, std::size_t sent,
                                       Handler handler) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(first), asio::buffer(second)};
  if (sent < first.size()) {
    bufs[0] = asio::buffer(first.substr(sent));
  } else {
    bufs[0] = asio::const_buffer();
    bufs[1] = asio::buffer(second.substr(sent - first.size()));
  }
  asio::async_write(socket_, bufs, WriteRestOp<Handler>{this, std::move(handler)});
}

template <class Stream>
template <class Handler>
void BasicConn<Stream>::StartWriteRest(MessageType type, std::string_view payload, std::size_t sent, Handler handler) {
  // The head is held by the connection while the rest goes out.
  FrameHead& head = Held().restHead;
  head = EncodeFrameHead(static_cast<Opcode>(type), payload.size());
  StartWriteRest(std::string_view(reinterpret_cast<const char*>(head.bytes.data()), head.size), payload, sent,
                 std::move(handler));
}

}  // namespace platform::websocket
