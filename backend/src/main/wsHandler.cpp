#include "main/wsHandler.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <array>
#include <exception>
#include <memory>

#include "customTypes/Json.hpp"
#include "main/MaskedFields.hpp"
#include "main/dispatchRequest.hpp"
#include "main/upgrader.hpp"
#include "platform/console/Console.hpp"
#include "platform/http/Panic.hpp"
#include "platform/httpclient/Client.hpp"
#include "platform/text/Endpoint.hpp"

// GCC 12 takes Asio's recycled coroutine frames for a new/delete mismatch (they are allocated and
// freed by the same thread_info_base pair); the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace app {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::websocket::Conn;
using platform::websocket::Message;
using platform::websocket::MessageType;

struct Backend {
  std::string faceUrl;
  std::string facePort;
};

// A gateway connection between two messages is its socket, its connection state and one pending
// readiness wait: no coroutine, no buffer. When bytes arrive, the loop thread reads and parses
// them on the spot; a request whose reply is known at once (an empty reply) is answered there and
// then, and the wait is armed again. Anything that has to wait (a relay, the daemon log, a reply
// the page is slow to take, a control frame to answer, a long message) continues in a coroutine,
// which hands the connection back to a readiness wait once nothing more has arrived.
using ConnPtr = std::unique_ptr<Conn>;
using BackendPtr = std::shared_ptr<const Backend>;
using Poll = Conn::Poll;

void OnReadable(ConnPtr conn, BackendPtr backend);
// The connection's turn is over: it goes on once the loop's other handlers have run.
void NextTurn(ConnPtr conn, BackendPtr backend);

// Requests answered at once in one turn of a connection before the loop serves the others.
constexpr int kAnsweredPerTurn = 64;

// Room of a request's payload kept for the next one.
constexpr std::size_t kKeptRoom = 16 * 1024;

// The message the loop thread parses into: its room is kept from one message to the next.
Message& ThreadMessage() {
  thread_local Message message;
  return message;
}

// The pending wait of an idle connection is allocated at its own size (the loop's recycled handler
// blocks are sized for the largest operations that went before), from a few blocks of that size
// kept per loop thread: the wait given up as bytes arrive is the one armed after the reply.
class WaitBlocks {
 public:
  static void* Take(std::size_t bytes) {
    if (gone) return ::operator new(bytes);
    WaitBlocks& k = Mine();
    if (bytes == k.size_ && k.count_ != 0) return k.blocks_[--k.count_];
    return ::operator new(bytes);
  }
  static void Give(void* p, std::size_t bytes) {
    if (gone) return ::operator delete(p);  // a wait destroyed as its thread ends
    WaitBlocks& k = Mine();
    if (k.size_ == 0) k.size_ = bytes;
    if (bytes == k.size_ && k.count_ < k.blocks_.size()) {
      k.blocks_[k.count_++] = p;
      return;
    }
    ::operator delete(p);
  }
  ~WaitBlocks() {
    gone = true;
    while (count_ != 0) ::operator delete(blocks_[--count_]);
  }

 private:
  static thread_local bool gone;
  static WaitBlocks& Mine() {
    thread_local WaitBlocks blocks;
    return blocks;
  }
  std::array<void*, 16> blocks_{};
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

thread_local bool WaitBlocks::gone = false;

template <class T>
struct WaitAllocator {
  using value_type = T;
  WaitAllocator() = default;
  template <class U>
  WaitAllocator(const WaitAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(WaitBlocks::Take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { WaitBlocks::Give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const WaitAllocator<U>&) const { return true; }
};

struct Readable {
  ConnPtr conn;
  BackendPtr backend;
  using allocator_type = WaitAllocator<void>;
  allocator_type get_allocator() const { return {}; }
  // A failed wait is found again by the read that follows.
  void operator()(const boost::system::error_code&) { OnReadable(std::move(conn), std::move(backend)); }
};

void WaitForMessage(ConnPtr conn, BackendPtr backend) {
  Conn& c = *conn;
  c.AsyncWaitReadable(Readable{std::move(conn), std::move(backend)});
}

// The same, right after the reply to a request that waited (on the backend, say) was written, when
// nothing was read since the request and the socket was marked empty then: no read first.
void WaitForMessageSinceMark(ConnPtr conn, BackendPtr backend) {
  Conn& c = *conn;
  c.AsyncWaitReadableSinceMark(Readable{std::move(conn), std::move(backend)});
}

// Writes one reply in the request's message type. False when the write failed: the failure is
// logged and the connection closed.
asio::awaitable<bool> WriteReply(Conn& conn, MessageType type, const Reply& reply) {
  if (platform::Error err = co_await conn.WriteMessage(type, reply.payload)) {
    co_await platform::console::LogAsync(std::string(reply.label) + " " + *err);
    conn.Close();
    co_return false;
  }
  co_return true;
}

// Dispatches one decoded request and writes its reply, if any.
asio::awaitable<bool> Answer(Conn& conn, MessageType type, const customTypes::IncomeMessage& request,
                             const Backend& backend) {
  std::optional<Reply> reply = co_await dispatchRequest(request, backend.faceUrl, backend.facePort);
  if (!reply) co_return true;
  co_return co_await WriteReply(conn, type, *reply);
}

// The connection's work that waits, started with what the loop thread already has: a request to
// answer, a reply to finish writing (`sent` bytes of it went), or a message to read on.
struct Pending {
  std::optional<customTypes::IncomeMessage> request;
  // How a relay of `request` started without a coroutine ended, when it needs one to finish: the
  // client's error (not printed yet), or the answer's body read and refused.
  std::optional<platform::httpclient::Response> answer;
  std::optional<utils::BackEndResult> relayed;
  std::optional<Reply> reply;
  std::size_t sent = 0;
  MessageType type = MessageType::Text;
  std::optional<Message> reading;
};

// One request at a time: read, answer, read the next, until a read or a write fails, or until
// nothing more has arrived and the connection goes back to waiting without a coroutine.
asio::awaitable<void> Serve(ConnPtr conn, BackendPtr backend, Pending pending) {
  if (pending.reply) {
    if (platform::Error err = co_await conn->WriteMessageRest(pending.type, pending.reply->payload, pending.sent)) {
      co_await platform::console::LogAsync(std::string(pending.reply->label) + " " + *err);
      conn->Close();
      co_return;
    }
    pending.reply.reset();
  }
  if (pending.request) {
    if (pending.answer || pending.relayed) {
      if (pending.answer) pending.relayed = co_await utils::BackEndAnswer(pending.request->Method, std::move(*pending.answer));
      const Reply reply = co_await RelayedReply(std::move(*pending.relayed), pending.request->Controller);
      if (!co_await WriteReply(*conn, pending.type, reply)) co_return;
    } else if (!co_await Answer(*conn, pending.type, *pending.request, *backend)) {
      co_return;
    }
    pending.request.reset();
    if (conn->InputMarkedEmpty()) {
      WaitForMessageSinceMark(std::move(conn), std::move(backend));
      co_return;
    }
  }
  Message message = pending.reading ? std::move(*pending.reading) : Message{};
  bool continuing = pending.reading.has_value();
  for (int answered = 0;; ++answered) {
    if (answered == kAnsweredPerTurn) break;
    if (!continuing) message.payload.clear();
    Poll poll = conn->TryReadMessage(message, false);
    if (poll == Poll::Wait && message.payload.empty()) {
      WaitForMessage(std::move(conn), std::move(backend));
      co_return;
    }
    if (poll == Poll::Yield) break;
    if (poll != Poll::Message) {
      if (platform::Error err = co_await conn->ReadMessage(message, true)) {
        co_await platform::console::LogAsync("read failed: " + *err);
        conn->Close();
        co_return;
      }
    }
    continuing = false;
    customTypes::IncomeMessage request;
    customTypes::Read(message.payload, request);  // the error is ignored: whatever was read is used
    // A large request's room is given back before the answer, which may take long.
    if (message.payload.capacity() > kKeptRoom) message.payload = std::string();
    if (!co_await Answer(*conn, message.type, request, *backend)) co_return;
  }
  // A page that keeps sending gets its turn again after the other connections of this loop.
  NextTurn(std::move(conn), std::move(backend));
}

// Completion of a connection's coroutine: an exception that escaped it is logged; the connection
// was closed as its coroutine ended.
struct LogFailure {
  asio::ip::tcp::endpoint remote;
  void operator()(std::exception_ptr e) const {
    if (e)
      platform::console::LogQueued(http::PanicLine(platform::text::EndpointText(remote), e));
  }
};

void Continue(ConnPtr conn, BackendPtr backend, Pending pending) {
  auto executor = conn->socket().get_executor();
  const asio::ip::tcp::endpoint remote = conn->remote();
  asio::co_spawn(executor, Serve(std::move(conn), std::move(backend), std::move(pending)), LogFailure{remote});
}

// Writes a reply known on the loop thread, and hands the connection on: to a coroutine for the
// rest of a reply the page is slow to take; else, after a request that waited (`waited`), to a
// wait without a read first when nothing was read since; else false, and the caller reads on.
// Closes the connection when the write fails.
bool WriteNow(ConnPtr& conn, BackendPtr& backend, MessageType type, Reply& reply, bool waited) {
  std::size_t sent = 0;
  if (platform::Error err = conn->WriteMessageNow(type, reply.payload, sent)) {
    // The connection is closed once its line is out.
    const auto executor = conn->socket().get_executor();
    platform::console::LogThen(std::string(reply.label) + " " + *err,
                               asio::bind_executor(executor, [c = std::move(conn)] { c->Close(); }));
    return true;
  }
  if (sent < Conn::FrameSize(reply.payload.view().size())) {
    // The page is slow to take its reply: the connection is not read until the reply has gone.
    Pending pending;
    pending.type = type;
    pending.reply = std::move(reply);
    pending.sent = sent;
    Continue(std::move(conn), std::move(backend), std::move(pending));
    return true;
  }
  if (waited && conn->InputMarkedEmpty()) {
    WaitForMessageSinceMark(std::move(conn), std::move(backend));
    return true;
  }
  return false;
}

// The completion of a relayed GET started by the loop thread: from the backend's answer to the
// written reply without a coroutine, when the answer is JSON. Anything else (an error to print and
// log, a body refused) is finished by the connection's coroutine, as a relay that started there.
struct Relayed {
  ConnPtr conn;
  BackendPtr backend;
  std::string controller;
  MessageType type;
  asio::io_context::executor_type executor;

  static const std::string& Method() {
    static const std::string get = "get";
    return get;
  }

  using executor_type = asio::io_context::executor_type;
  executor_type get_executor() const { return executor; }
  using allocator_type = asio::recycling_allocator<void>;
  allocator_type get_allocator() const { return {}; }

  void operator()(platform::httpclient::Response response) {
    const asio::ip::tcp::endpoint remote = conn->remote();
    try {
      std::optional<utils::BackEndResult> refused;
      if (!response.error) {
        utils::BackEndResult result = utils::ReadBackEndAnswer(Method(), response.body);
        if (!result.second) {
          if (std::optional<Reply> reply = MergedReply(result.first, controller)) {
            if (!WriteNow(conn, backend, type, *reply, true)) OnReadable(std::move(conn), std::move(backend));
            return;
          }
          // Not held: the connection's coroutine logs the failure before the error record goes out.
          result.second = std::string(kCannotHold);
        }
        refused = std::move(result);
      }
      Pending pending;
      if (refused) {
        pending.relayed = std::move(refused);
      } else {
        pending.answer.emplace(std::move(response));
      }
      pending.type = type;
      pending.request.emplace(customTypes::IncomeMessage{Method(), std::move(controller), std::string()});
      Continue(std::move(conn), std::move(backend), std::move(pending));
    } catch (...) {
      LogFailure{remote}(std::current_exception());
    }
  }
};

// Sends a GET to the backend as dispatchRequest does (the request's data is not sent with a GET),
// answered by Relayed.
void Relay(ConnPtr conn, BackendPtr backend, std::string controller, MessageType type) {
  const asio::ip::tcp::endpoint remote = conn->remote();
  try {
    std::optional<platform::httpclient::Request> http = utils::BackEndHttpRequest(
        backend->faceUrl, backend->facePort, controller, Relayed::Method(), std::string());
    const asio::io_context::executor_type executor = conn->socket().get_executor();
    platform::httpclient::Client::Shared().Do(
        std::move(*http), Relayed{std::move(conn), std::move(backend), std::move(controller), type, executor});
  } catch (...) {
    // As from the connection's coroutine: logged, and the connection closed.
    LogFailure{remote}(std::current_exception());
  }
}

// Serves what has arrived on the loop thread, without a coroutine, while every request can be
// answered at once.
void NextTurn(ConnPtr conn, BackendPtr backend) {
  auto executor = conn->socket().get_executor();
  asio::post(executor, [conn = std::move(conn), backend = std::move(backend)]() mutable {
    OnReadable(std::move(conn), std::move(backend));
  });
}

void OnReadable(ConnPtr conn, BackendPtr backend) {
  Message& message = ThreadMessage();
  message.payload.clear();
  bool sameTurn = false;
  for (int answered = 0;; ++answered) {
    // A page that keeps sending gets its turn again after the other connections of this loop.
    if (answered == kAnsweredPerTurn) return NextTurn(std::move(conn), std::move(backend));
    const Poll poll = conn->TryReadMessage(message, sameTurn);
    sameTurn = true;
    if (poll == Poll::Wait && message.payload.empty()) return WaitForMessage(std::move(conn), std::move(backend));
    if (poll != Poll::Message) {
      if (poll == Poll::Yield) return NextTurn(std::move(conn), std::move(backend));
      // An answer to a control frame, a failure to report or room for the rest of a message
      // waits: the connection goes on in its coroutine.
      Pending pending;
      pending.reading.emplace(std::move(message));
      return Continue(std::move(conn), std::move(backend), std::move(pending));
    }
    const MessageType type = message.type;
    customTypes::IncomeMessage request;
    customTypes::Read(message.payload, request);  // the error is ignored: whatever was read is used
    message.payload.clear();
    if (message.payload.capacity() > kKeptRoom) message.payload = std::string();
    const Route route = RouteOf(request);
    if (route != Route::Empty) {
      // Nothing is read while the request is answered.
      conn->MarkInputEmpty();
      if (route == Route::Backend && request.Method == "get")
        return Relay(std::move(conn), std::move(backend), std::move(request.Controller), type);
      Pending pending;
      pending.type = type;
      pending.request.emplace(std::move(request));
      return Continue(std::move(conn), std::move(backend), std::move(pending));
    }
    std::optional<Reply> reply = ImmediateReply(request);
    if (WriteNow(conn, backend, type, *reply, false)) return;
  }
}

asio::awaitable<void> Upgrade(http::ResponseWriter& w, http::Request& r, std::shared_ptr<const Backend> backend) {
  auto [conn, err] = co_await upgrader.Upgrade(w, r);
  if (err) {
    co_await platform::console::LogAsync("upgrade failed: " + *err);
    co_return;
  }
  co_await platform::console::PrintlnAsync("WS Header: ", http::DefaultMapForm(r.header, MaskedFields));
  // The connection goes on from the loop thread's handlers, on this same thread; the HTTP layer's
  // request, parser and buffers are released as this handler returns. Every way out closes the
  // connection (browser_close ends the process instead). Bytes may have come with or after the
  // handshake: they are looked for before the first wait.
  auto executor = conn->socket().get_executor();
  asio::post(executor, [conn = ConnPtr(std::move(conn)), backend = std::move(backend)]() mutable {
    OnReadable(std::move(conn), std::move(backend));
  });
}

}  // namespace

http::Handler wsHandler(std::string VQ_FACE_URL, std::string VQ_FACE_PORT) {
  auto backend = std::make_shared<const Backend>(Backend{std::move(VQ_FACE_URL), std::move(VQ_FACE_PORT)});
  return [backend](http::ResponseWriter& w, http::Request& r) { return Upgrade(w, r, backend); };
}

}  // namespace app
