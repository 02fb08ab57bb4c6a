#pragma once
// One gateway connection after its upgrade, served on its loop by one cycle of completion handlers:
//
//            ┌─────────────────────────── next message, same turn ───────────────────────────┐
//            v                                                                               │
//   ┌──> Turn: read what has arrived ── a whole message ──> decode ──> dispatchRequest ──> write
//   │        │                                                 (inline, or on the loop      │  │
//   │        │                                                  after the relay or the log) │  │
//   │        ├─ nothing: wait until readable ─────────────────────────────────────┐         │  │
//   │        ├─ share spent (64 answers, 256 KiB): after the loop's others ──────┤  slow   │  │
//   │        └─ a control frame, no room, part of a message: ReadMessage ── whole ┼─> decode │  │
//   │                                                                             │  reply:  │  │
//   └──────────────────────────────── a new turn <────────────────────────────────┴─ rest <──┘  │
//                                                                                               │
//   any read or write failure: its line is logged, then the connection closes  <────────────────┘
//
// Each wait holds the session (its one owner) and re-enters the cycle. Nothing is read while a
// request is answered; a connection waits with no buffer and no coroutine. A handler that fails
// ends the connection with the line of a failed handler.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "customTypes/Json.hpp"
#include "main/dispatchRequest.hpp"
#include "platform/console/Console.hpp"
#include "platform/http/Panic.hpp"
#include "platform/text/Endpoint.hpp"
#include "platform/websocket/Conn.hpp"

namespace app {

// The message the loop thread decodes requests from: its room is kept from one message to the next.
platform::websocket::Message& LoopMessage();

template <class Stream>
class BasicGatewaySession {
 public:
  using Conn = platform::websocket::BasicConn<Stream>;
  using Ptr = std::unique_ptr<BasicGatewaySession>;

  BasicGatewaySession(Conn&& conn, std::shared_ptr<const Backend> backend)
      : conn_(std::move(conn)), backend_(std::move(backend)) {}

  // The session goes on from the loop's handlers, after the current one: bytes that came with or
  // after the handshake are looked for before the first wait. Every way out closes the connection
  // (browser_close ends the process instead).
  static void Start(Ptr s) { Post(std::move(s)); }

  // Requests answered in one turn of a connection before the loop serves the others.
  static constexpr int kAnsweredPerTurn = 64;
  // Room of a request's payload kept for the next one.
  static constexpr std::size_t kKeptRoom = 16 * 1024;

 private:
  using Message = platform::websocket::Message;
  using MessageType = platform::websocket::MessageType;
  using Poll = typename Conn::Poll;
  using Executor = decltype(std::declval<Stream&>().get_executor());

  // Runs a step of the cycle: a failure that escapes it is logged as a failed handler's, and the
  // connection, held by the step, closes as it ends.
  template <class F>
  static void Guarded(Ptr s, F step) {
    const auto remote = s->conn_.remote();
    try {
      step(std::move(s));
    } catch (...) {
      Failed(remote, std::current_exception());
    }
  }
  static void Failed(const boost::asio::ip::tcp::endpoint& remote, std::exception_ptr e) {
    platform::console::LogQueued(platform::http::PanicLine(platform::text::EndpointText(remote), e));
  }

  // The socket is readable (or failed: the read that follows finds it).
  struct Readable {
    Ptr s;
    void operator()(const boost::system::error_code&) {
      Guarded(std::move(s), [](Ptr p) { Turn(std::move(p), false, 0); });
    }
  };
  // The loop's other handlers have run.
  struct Posted {
    Ptr s;
    void operator()() {
      Guarded(std::move(s), [](Ptr p) { Turn(std::move(p), false, 0); });
    }
  };
  // A message that could not be read at once is whole, or its read failed.
  struct MessageRead {
    Ptr s;
    std::unique_ptr<Message> message;
    int answered;
    void operator()(platform::Error err) {
      Guarded(std::move(s), [&](Ptr p) {
        if (err) return CloseAfter(std::move(p), "read failed: " + *err);
        Answer(std::move(p), *message, true, answered);
      });
    }
  };
  // The request's dispatch is done.
  struct Replied {
    Ptr s;
    Executor executor;
    MessageType type;
    bool waited;  // the read of the request had waited
    int answered;
    using executor_type = Executor;
    executor_type get_executor() const noexcept { return executor; }
    void operator()(Dispatched d) {
      Guarded(std::move(s), [&](Ptr p) {
        d.waited = d.waited || waited;
        Write(std::move(p), type, std::move(d), answered);
      });
    }
  };
  // The rest of a reply the page was slow to take has gone, or its write failed.
  struct ReplyWritten {
    Ptr s;
    std::unique_ptr<Reply> reply;
    void operator()(platform::Error err) {
      Guarded(std::move(s), [&](Ptr p) {
        if (err) return CloseAfter(std::move(p), std::string(reply->label) + " " + *err);
        reply.reset();
        Turn(std::move(p), false, 0);
      });
    }
  };
  // The line about the failure is out: the connection closes.
  struct Closing {
    Ptr s;
    void operator()() { s->conn_.Close(); }
  };

  static void Post(Ptr s) {
    auto executor = s->conn_.socket().get_executor();
    boost::asio::post(executor, Posted{std::move(s)});
  }

  static void CloseAfter(Ptr s, const std::string& line) {
    auto executor = s->conn_.socket().get_executor();
    platform::console::LogThen(line, boost::asio::bind_executor(executor, Closing{std::move(s)}));
  }

  // Reads and answers what has arrived. `sameTurn`: no other handler of the loop ran since the
  // connection's previous read; `answered`: requests answered since the loop last ran others.
  static void Turn(Ptr s, bool sameTurn, int answered) {
    // A page that keeps sending gets its turn again after the other connections of this loop.
    if (answered >= kAnsweredPerTurn) return Post(std::move(s));
    Conn& conn = s->conn_;
    Message& message = LoopMessage();
    message.payload.clear();
    const Poll poll = conn.TryReadMessage(message, sameTurn);
    if (poll == Poll::Message) return Answer(std::move(s), message, false, answered);
    if (poll == Poll::Wait && message.payload.empty()) return conn.AsyncWaitReadable(Readable{std::move(s)});
    if (poll == Poll::Yield) return Post(std::move(s));
    // A control frame to answer, a failure to report, or room for the rest of a message waits:
    // the read goes on with a message of its own.
    auto held = std::make_unique<Message>(std::move(message));
    Message& m = *held;
    conn.ReadMessage(m, true, MessageRead{std::move(s), std::move(held), answered});
  }

  // Decodes one request and dispatches it. `waited`: its read had waited.
  static void Answer(Ptr s, Message& message, bool waited, int answered) {
    const MessageType type = message.type;
    customTypes::IncomeMessage request;
    customTypes::Read(message.payload, request);  // the error is ignored: whatever was read is used
    // A large request's room is given back before the answer, which may take long.
    message.payload.clear();
    if (message.payload.capacity() > kKeptRoom) message.payload = std::string();
    // Nothing is read while the request is answered.
    BasicGatewaySession& self = *s;
    self.conn_.MarkInputEmpty();
    dispatchRequest(request, *self.backend_,
                    Replied{std::move(s), self.conn_.socket().get_executor(), type, waited, answered});
  }

  // Writes the reply, if any, and goes on.
  static void Write(Ptr s, MessageType type, Dispatched d, int answered) {
    if (d.failure) return Failed(s->conn_.remote(), d.failure);
    if (d.reply) {
      Conn& conn = s->conn_;
      const std::string_view payload = d.reply->payload.view();
      std::size_t sent = 0;
      if (platform::Error err = conn.WriteMessageNow(type, payload, sent))
        return CloseAfter(std::move(s), std::string(d.reply->label) + " " + *err);
      if (sent < Conn::FrameSize(payload.size())) {
        // The page is slow to take its reply: the connection is not read until the reply has gone.
        auto held = std::make_unique<Reply>(std::move(*d.reply));
        const std::string_view rest = held->payload.view();
        conn.WriteMessageRest(type, rest, sent, ReplyWritten{std::move(s), std::move(held)});
        return;
      }
    }
    if (!d.waited) return Turn(std::move(s), true, answered + 1);
    // After a wait, when nothing was read since the request and the input was proven empty then,
    // the connection waits without a read first.
    Conn& conn = s->conn_;
    if (conn.InputMarkedEmpty()) return conn.AsyncWaitReadableSinceMark(Readable{std::move(s)});
    Turn(std::move(s), false, answered + 1);
  }

  Conn conn_;
  std::shared_ptr<const Backend> backend_;
};

// The session of a gateway connection over TCP, built once in GatewaySession.cpp.
using GatewaySession = BasicGatewaySession<platform::LoopSocket>;
extern template class BasicGatewaySession<platform::LoopSocket>;

}  // namespace app
