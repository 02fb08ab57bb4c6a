#include "platform/http/Session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <tuple>

#include "platform/TcpKeepAlive.hpp"
#include "platform/console/Console.hpp"
#include "platform/http/ChunkedBody.hpp"
#include "platform/http/HeadParser.hpp"
#include "platform/http/InputBuffer.hpp"
#include "platform/http/Linger.hpp"
#include "platform/http/Loop.hpp"
#include "platform/http/Panic.hpp"
#include "platform/http/Send.hpp"
#include "platform/http/SessionWaiting.hpp"
#include "platform/text/Endpoint.hpp"
#include "platform/text/Ascii.hpp"

// GCC 12 takes Asio's recycled coroutine frames for a new/delete mismatch (they are allocated and
// freed by the same thread_info_base pair); the warning is a false positive here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Request heads are limited to 1 MiB (with the customary 4 KiB of slack for the request line).
constexpr std::size_t kHeadLimit = (1u << 20) + 4096;
// A request body that no handler reads is skipped up to this size; beyond it the connection closes.
constexpr std::uint64_t kMaxDiscard = 256 * 1024;
// Chunk lines and trailers around that much data are allowed as much again.
constexpr std::uint64_t kMaxDiscardWire = 2 * kMaxDiscard;
// TCP keep-alive: seconds of silence before the first probe, and between probes.
constexpr int kKeepAliveSeconds = 15;
// Reads what the connection has into `in`; an error or the end of the stream comes back as an error.
asio::awaitable<boost::system::error_code> ReadSome(tcp::socket& s, InputBuffer& in) {
  char* at = in.prepare();
  auto [ec, n] = co_await s.async_read_some(asio::buffer(at, in.room()), use_tuple);
  in.commit(n);
  co_return ec;
}

// One HTTP connection as its coroutine serves it: its socket, the client's address, the bytes read
// past the last request, its loop and its place among the loop's connections that wait for one.
struct HttpConnection {
  tcp::socket sock;
  std::string remote;
  InputBuffer input;
  Loop* loop;  // the socket's loop, if any
  WaitingConnections::Place place;
  // The loop the connection is to move to, where it waits for its next request.
  Loop* moveTo = nullptr;
};

// Reads one request head. NeedMore stands for a connection that ended or failed before one came, or,
// with `c.moveTo` set, one that is to move to another loop before it waits for its next request.
asio::awaitable<HeadParser::Status> ReadHead(HttpConnection& c, HeadParser& parser) {
  bool begun = false;  // bytes of this request have come
  for (;;) {
    if (!c.input.empty()) {
      begun = true;
      std::size_t used = 0;
      HeadParser::Status s = parser.Feed(c.input.data(), used);
      c.input.consume(used);
      if (s != HeadParser::Status::NeedMore) co_return s;
    }
    // The parser keeps what it needs of a partial head, so a connection waiting for the rest of one
    // (or for its next request) holds no read buffer.
    c.input.release();
    // Nothing of the next request read: the connection may move to another loop now.
    if (!begun && c.loop && (c.moveTo = c.loop->TakeMove())) co_return HeadParser::Status::NeedMore;
    boost::system::error_code ec;
    {
      // Until its request begins, the connection may be closed to make room when descriptors run
      // out, or asked to move.
      WaitingScope scope(begun || !c.loop ? nullptr : &c.loop->waiting, c.place, c.sock);
      std::tie(ec) = co_await c.sock.async_wait(tcp::socket::wait_read, use_tuple);
    }
    if (Loop* to = begun ? nullptr : c.place.TakeMove(); to && c.sock.is_open()) {
      c.moveTo = to;
      co_return HeadParser::Status::NeedMore;
    }
    if (ec || co_await ReadSome(c.sock, c.input)) co_return HeadParser::Status::NeedMore;
  }
}

enum class BodyEnd { Read, Left, Malformed };

// Skips the body the handler left unread. Left: the connection cannot be reused (too large, or it
// ended); Malformed: the chunked framing is broken and the request is refused.
asio::awaitable<BodyEnd> SkipBody(HttpConnection& c, const RequestHead& head) {
  if (head.body == RequestHead::Body::Length) {
    std::uint64_t left = head.contentLength;
    if (left >= kMaxDiscard) co_return BodyEnd::Left;
    for (;;) {
      std::uint64_t n = std::min<std::uint64_t>(left, c.input.data().size());
      c.input.consume(static_cast<std::size_t>(n));
      left -= n;
      if (left == 0) co_return BodyEnd::Read;
      if (co_await ReadSome(c.sock, c.input)) co_return BodyEnd::Left;
    }
  }
  ChunkedBody body;
  std::uint64_t data = 0, wire = 0;
  for (;;) {
    if (!c.input.empty()) {
      std::size_t used = 0;
      std::uint64_t got = 0;
      ChunkedBody::Status s = body.Skip(c.input.data(), used, got);
      c.input.consume(used);
      data += got;
      wire += used;
      if (s == ChunkedBody::Status::Done) co_return BodyEnd::Read;
      if (s == ChunkedBody::Status::Bad) co_return BodyEnd::Malformed;
      // A chunk that announces more than the limit is not waited for.
      if (data + body.pending() > kMaxDiscard || wire > kMaxDiscardWire) co_return BodyEnd::Left;
    }
    if (co_await ReadSome(c.sock, c.input)) co_return BodyEnd::Left;
  }
}

asio::awaitable<void> Refuse(HttpConnection& c, std::string_view status, std::string_view body) {
  co_await WriteRawError(c.sock, status, body);
  co_await LingeringClose(c.sock);
}

// The connection leaves its loop's reactor and goes on on loop `to`, as it is: nothing of its next
// request read, its socket options set, its address known.
void MoveConnection(HttpConnection& c, Loop& to, const Handler& handler) {
  boost::system::error_code ec;
  const int fd = c.sock.release(ec);
  if (ec || fd < 0) return;  // the socket closes with the connection
  HandOver(to, fd, handler, std::move(c.remote));
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket sock, std::string remote, const Handler& handler,
                                      Loop* loop) {
  HttpConnection c{std::move(sock), std::move(remote), {}, loop, {}};
  Loop::Serving served(loop);
  for (;;) {
    HeadParser parser(kHeadLimit);
    switch (co_await ReadHead(c, parser)) {
      case HeadParser::Status::Done:
        if (c.loop) c.loop->NoteWork();
        break;
      case HeadParser::Status::TooLarge:
        co_return co_await Refuse(c, "431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      case HeadParser::Status::BadRequest: co_return co_await Refuse(c, "400 Bad Request", "400 Bad Request");
      case HeadParser::Status::NotImplemented:
        co_return co_await Refuse(c, "501 Not Implemented", "501 Not Implemented: unsupported transfer encoding");
      case HeadParser::Status::NeedMore:
        if (c.moveTo) MoveConnection(c, *c.moveTo, handler);
        co_return;  // moved, or the client went away
    }
    RequestHead& head = parser.head();
    Request req;
    if (std::string bad = BuildRequest(head, c.remote, req); !bad.empty()) {
      co_return co_await Refuse(c, "400 Bad Request", "400 Bad Request: " + bad);
    }
    const bool expectContinue = req.versionMinor >= 1 && text::EqualFold(req.header.Get("Expect"), "100-continue");

    ResponseWriter w([&c]() { return Hijacked{std::move(c.sock), c.input.take()}; });
    std::exception_ptr failure;
    try {
      co_await handler(w, req);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await platform::console::LogAsync(PanicLine(c.remote, failure));
      if (!w.hijacked()) co_await LingeringClose(c.sock);
      co_return;
    }
    if (w.hijacked()) co_return;  // the handler owns the connection now

    AnswerFraming framing{req.method == "HEAD", req.versionMinor, !head.keepAlive,
                          head.keepAlive && req.versionMinor == 0};
    if (head.body != RequestHead::Body::None && !framing.closeAfter) {
      // No 100 (Continue) was sent, so a client that waits for one has sent no body yet.
      BodyEnd end = expectContinue ? BodyEnd::Left : co_await SkipBody(c, head);
      if (end == BodyEnd::Malformed) co_return co_await Refuse(c, "400 Bad Request", "400 Bad Request");
      framing.closeAfter = end == BodyEnd::Left;
    }
    auto ec = co_await WriteResponse(c.sock, w, framing);
    if (ec || framing.closeAfter) co_return co_await LingeringClose(c.sock);
  }
}

void SpawnConnection(tcp::socket sock, const Handler& handler, Loop* loop, std::string remote) {
  boost::system::error_code ec;
  sock.native_non_blocking(true, ec);
  if (remote.empty()) {
    sock.set_option(tcp::no_delay(true), ec);
    SetTcpKeepAlive(sock.native_handle(), kKeepAliveSeconds);
    auto ep = sock.remote_endpoint(ec);
    remote = ec ? std::string("unknown") : text::EndpointText(ep);
  }
  auto executor = sock.get_executor();
  asio::co_spawn(executor, ServeConnection(std::move(sock), remote, handler, loop), [remote](std::exception_ptr e) {
    if (e) platform::console::LogQueued(PanicLine(remote, e));
  });
}

}  // namespace platform::http
