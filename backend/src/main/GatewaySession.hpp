#pragma once
// One gateway connection after its upgrade, served on its loop by one cycle of completion handlers
// (drawn in docs/architecture.md, "WebSocket gateway"): read what has arrived, decode, dispatch,
// write, wait. Each wait (the next message, the rest of a message or a control frame to answer,
// the loop's other handlers after a spent share, a relay or the log, a reply the page is slow to
// take, a logged line before a close) holds the session, its one owner, and re-enters the cycle.
// Nothing is read while a request is answered; a connection waits with no buffer and no coroutine.
// A step that fails ends the connection with the line of a failed handler.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "customTypes/Json.hpp"
#include "main/dispatchRequest.hpp"
#include "platform/LoopState.hpp"
#include "platform/console/Console.hpp"
#include "platform/http/Loop.hpp"
#include "platform/http/Panic.hpp"
#include "platform/text/Endpoint.hpp"
#include "platform/websocket/Conn.hpp"

namespace app {

// The message the loop decodes requests from, kept in the loop's state: its room is kept from one
// message to the next.
struct LoopMessageRoom {
  platform::websocket::Message message;
};
inline platform::websocket::Message& LoopMessage() { return platform::LoopState::Current().Part<LoopMessageRoom>().message; }

template <class Stream>
class BasicGatewaySession {
 public:
  using Conn = platform::websocket::BasicConn<Stream>;
  using Ptr = std::unique_ptr<BasicGatewaySession>;

  BasicGatewaySession(Conn&& conn, std::shared_ptr<const Gateway> gateway)
      : conn_(std::move(conn)), gateway_(std::move(gateway)), serving_(platform::http::Loop::Current()) {}
  BasicGatewaySession(const BasicGatewaySession&) = delete;
  BasicGatewaySession& operator=(const BasicGatewaySession&) = delete;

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
    using allocator_type = platform::websocket::WaitAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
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
        Answer(p, *message, answered, nullptr);
      });
    }
  };
  // The request's dispatch is done.
  struct Replied {
    Ptr s;
    MessageType type;
    int answered;
    // Where a reply given inside the call hands the session back to the turn that read its
    // request; none when that read had waited.
    Ptr* back;
    // Asked while the handler holds its session (before the dispatch hands it on).
    using executor_type = Executor;
    executor_type get_executor() const noexcept { return s->conn_.socket().get_executor(); }
    [[gnu::always_inline]] void operator()(Dispatched&& d) {
      if (!d.waited && back) {
        if (WriteReply(s, type, d)) *back = std::move(s);
        return;
      }
      Guarded(std::move(s), [&](Ptr p) {
        if (WriteReply(p, type, d)) AfterWait(std::move(p), answered);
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
    Message& message = LoopMessage();
    for (;; sameTurn = true, ++answered) {
      // A page that keeps sending gets its turn again after the other connections of this loop.
      if (answered >= kAnsweredPerTurn) return Post(std::move(s));
      Conn& conn = s->conn_;
      message.payload.clear();
      const Poll poll = conn.TryReadMessage(message, sameTurn);
      if (poll != Poll::Message) {
        if (poll == Poll::Wait && message.payload.empty()) {
          if (platform::http::Loop* to = MoveAsked(*s)) return MoveTo(std::move(s), *to);
          return conn.AsyncWaitReadable(Readable{std::move(s)});
        }
        if (poll == Poll::Yield) return Post(std::move(s));
        // A control frame to answer, a failure to report, or room for the rest of a message
        // waits: the read goes on with a message of its own.
        auto held = std::make_unique<Message>(std::move(message));
        Message& m = *held;
        return conn.ReadMessage(m, true, MessageRead{std::move(s), std::move(held), answered});
      }
      // A reply given at once hands the session back, and the turn reads on.
      Ptr back;
      Answer(s, message, answered, &back);
      if (!back) return;
      s = std::move(back);
    }
  }

  // Decodes one request and dispatches it; the session goes with the dispatch. `back`: where a
  // reply given inside the call hands the session back (none after a read that waited).
  [[gnu::always_inline]] static void Answer(Ptr& s, Message& message, int answered, Ptr* back) {
    const MessageType type = message.type;
    customTypes::IncomeMessage request;
    customTypes::Read(message.payload, request);  // the error is ignored: whatever was read is used
    // A large request's room is given back before the answer, which may take long.
    message.payload.clear();
    if (message.payload.capacity() > kKeptRoom) message.payload = std::string();
    // Nothing is read while the request is answered.
    BasicGatewaySession& self = *s;
    if (platform::http::Loop* loop = self.serving_.loop()) loop->NoteWork();
    self.conn_.MarkInputEmpty();
    dispatchRequest(request, *self.gateway_, Replied{std::move(s), type, answered, back});
  }

  // Writes the reply, if any: true when it went at once and the session goes on (`s`), false when
  // the session was handed on (the rest of a reply the page is slow to take, a failure's close).
  [[gnu::always_inline]] static bool WriteReply(Ptr& s, MessageType type, Dispatched& d) {
    if (d.failure) {
      Failed(s->conn_.remote(), *d.failure);
      s.reset();
      return false;
    }
    if (!d.reply) return true;
    Conn& conn = s->conn_;
    const std::string_view payload = d.reply->payload.view();
    std::size_t sent = 0;
    if (platform::Error err = conn.WriteMessageNow(type, payload, sent)) {
      CloseAfter(std::move(s), std::string(d.reply->label) + " " + *err);
      return false;
    }
    if (sent == Conn::FrameSize(payload.size())) return true;
    // The page is slow to take its reply: the connection is not read until the reply has gone.
    auto held = std::make_unique<Reply>(std::move(*d.reply));
    const std::string_view rest = held->payload.view();
    conn.WriteMessageRest(type, rest, sent, ReplyWritten{std::move(s), std::move(held)});
    return false;
  }

  // After a request that waited (or whose read did), with its reply written: when nothing was read
  // since the request and the input was proven empty then, the connection waits without a read
  // first.
  static void AfterWait(Ptr s, int answered) {
    Conn& conn = s->conn_;
    if (conn.InputMarkedEmpty()) {
      if (platform::http::Loop* to = MoveAsked(*s)) return MoveTo(std::move(s), *to);
      return conn.AsyncWaitReadableSinceMark(Readable{std::move(s)});
    }
    Turn(std::move(s), false, answered + 1);
  }

  // The loop this session is to move to, where it waits with nothing held: when its loop hands
  // connections on (see platform/http/Loop.hpp) and this one is among them.
  static platform::http::Loop* MoveAsked(BasicGatewaySession& self) {
    if constexpr (!std::is_same_v<Stream, platform::LoopSocket>) {
      return nullptr;
    } else {
      platform::http::Loop* loop = self.serving_.loop();
      if (!loop || !self.conn_.Movable()) return nullptr;
      return loop->TakeMove();
    }
  }

  // The session leaves its loop's reactor and goes on on loop `to`: its descriptor is registered
  // there by that loop's thread, and its turn begins with a read (what came meanwhile is found).
  static void MoveTo(Ptr s, platform::http::Loop& to) {
    if constexpr (std::is_same_v<Stream, platform::LoopSocket>) {
      boost::system::error_code ec;
      const int fd = s->conn_.socket().release(ec);
      if (ec || fd < 0) return;  // the session ends, and its connection with it
      s->serving_.MoveTo(nullptr);
      boost::asio::post(to.ctx, Arrived{std::move(s), platform::http::BareDescriptor(fd), &to});
    }
  }
  // A moved session on its new loop's thread.
  struct Arrived {
    Ptr s;
    platform::http::BareDescriptor fd;
    platform::http::Loop* loop;
    void operator()() {
      if constexpr (std::is_same_v<Stream, platform::LoopSocket>) {
        Guarded(std::move(s), [&](Ptr p) {
          Stream sock(loop->ctx);
          boost::system::error_code ec;
          sock.assign(boost::asio::ip::tcp::v4(), fd.fd, ec);
          if (ec) return;  // the descriptor closes with `fd`, the session as it ends
          fd.fd = -1;
          sock.AskForInputLeft();
          p->conn_.socket() = std::move(sock);
          p->serving_.MoveTo(loop);
          loop->NoteWork();
          Turn(std::move(p), false, 0);
        });
      }
    }
  };

  Conn conn_;
  std::shared_ptr<const Gateway> gateway_;
  // The loop the session is served on (none in a test without loops), counting it among its
  // connections.
  platform::http::Loop::Serving serving_;
};

// The session of a gateway connection over TCP, built once in GatewaySession.cpp.
using GatewaySession = BasicGatewaySession<platform::LoopSocket>;
extern template class BasicGatewaySession<platform::LoopSocket>;

}  // namespace app
