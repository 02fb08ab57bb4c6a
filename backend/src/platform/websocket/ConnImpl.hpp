#pragma once
// The definitions of BasicConn: Conn.cpp builds them once for TCP sockets, and a test includes them
// to drive a connection over a stream of its own.
#include "platform/websocket/Conn.hpp"
#include "platform/websocket/LoopBuffers.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/http/Linger.hpp"
#include "platform/text/Endpoint.hpp"
#include "platform/text/Ascii.hpp"
#include "platform/text/Errno.hpp"

// GCC 12 takes Asio's recycled coroutine frames for a new/delete mismatch (they are allocated and
// freed by the same thread_info_base pair); the warning is a false positive here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::websocket {

namespace asio = boost::asio;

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

template <class Stream>
BasicConn<Stream>::BasicConn(Stream socket, std::uint64_t readLimit, std::size_t readBufferSize)
    : socket_(std::move(socket)), parser_(readLimit), buffer_(readBufferSize) {
  boost::system::error_code ec;
  remote_ = socket_.remote_endpoint(ec);
  socket_.non_blocking(true, ec);
}

template <class Stream>
std::string BasicConn<Stream>::NetError(std::string_view op, const boost::system::error_code& ec) const {
  boost::system::error_code ignored;
  std::string text(op);
  text += " tcp ";
  text += platform::text::EndpointText(socket_.local_endpoint(ignored));
  text += "->";
  text += platform::text::EndpointText(remote_);
  text += ": ";
  if (ec == asio::error::timed_out) {
    text += "i/o timeout";
  } else {
    text += op;
    text += ": ";
    // The errno texts come from the one table; other categories (end of stream) keep their own.
    text += ec.category() == boost::system::system_category() ? text::ErrnoText(ec.value())
                                                              : text::LowerFirst(ec.message());
  }
  return text;
}

template <class Stream>
platform::Error BasicConn<Stream>::WriteFailed(const boost::system::error_code& ec) {
  std::string text = NetError("write", ec);
  Held().writeErr = text;
  return text;
}

template <class Stream>
typename BasicConn<Stream>::Step BasicConn<Stream>::Advance(Message& message, std::span<char> bytes, bool inPlace,
                                                            std::size_t& used) {
  using Event = FrameParser::Event;
  used = 0;
  for (;;) {
    std::size_t took = 0;
    const Event ev = parser_.Next(bytes.data() + used, bytes.size() - used, took);
    used += took;
    switch (ev) {
      case Event::NeedMore: Spill(message); return Step::NeedMore;
      case Event::Data:
        if (inPlace) [[unlikely]] {
          rare_->store.Commit(parser_.data().size());
        } else {
          message.payload.append(parser_.data());
        }
        break;
      case Event::MessageEnd:
        message.type = parser_.messageType();
        if (rare_ && rare_->store.size() != 0) [[unlikely]] {
          // The start of the message is in the store, the end of it (what this call parsed) in
          // the message.
          rare_->store.Append(message.payload);
          rare_->store.MoveTo(message.payload);
          DropStore();
        }
        return Step::Message;
      case Event::Ping: Spill(message); return Step::Ping;
      case Event::Pong: parser_.ReleaseControl(); break;
      case Event::Close: return Step::Close;
      case Event::Error: return Step::Fail;
    }
  }
}

template <class Stream>
platform::Error BasicConn<Stream>::Landed(const boost::system::error_code& ec, std::size_t n) {
  if (!ec) return platform::Error{};
  if (n == 0) return ReadError(ec);
  deferredErr_ = ec;  // reported once the bytes before it are parsed
  return platform::Error{};
}

template <class Stream>
platform::Error BasicConn<Stream>::ReadError(const boost::system::error_code& ec) const {
  // RFC 6455 7.1.5: a connection that ends without a close frame is closed abnormally.
  if (ec == asio::error::eof) return CloseErrorText(closecode::Abnormal, "unexpected EOF");
  return NetError("read", ec);
}

template <class Stream>
typename BasicConn<Stream>::Step BasicConn<Stream>::ParseBuffered(Message& message) {
  // With no bytes held the parser has nothing to report: every event it reports completes in the
  // call that takes its last byte.
  if (!buffer_.holding()) return Step::NeedMore;
  std::size_t used = 0;
  const Step step = Advance(message, buffer_.data(), false, used);
  buffer_.consume(used);
  return step;
}

template <class Stream>
void BasicConn<Stream>::Spill(Message& message) {
  // What an unfinished message gathered while it was parsed in one go moves to the store, where
  // the rest joins it without moving it again.
  if (message.payload.empty()) return;
  Held().store.Append(message.payload);
  message.payload.clear();
}

template <class Stream>
typename BasicConn<Stream>::ReadRoom BasicConn<Stream>::RoomToRead() {
  if (!parser_.messageOpen()) return ReadRoom::Yes;
  // A long payload is read into the store's room (one byte of it is enough to go on); anything
  // else lands in the read buffer first, at most its size.
  const std::size_t n = parser_.dataRemaining() >= conn_detail::kDirectReadMin ? 1 : buffer_.size();
  MessageStore& store = Held().store;
  if (store.Reserve(n)) return ReadRoom::Yes;
  if (!store.CouldHold(n)) return ReadRoom::Never;
  return ReadRoom::Wait;
}

template <class Stream>
boost::asio::mutable_buffer BasicConn<Stream>::PayloadRoom(Message& message) {
  // The room is the free tail of the store's last block: it follows the bytes held, never the
  // length the frame announces.
  Spill(message);
  const std::span<char> room = Held().store.Room();
  // One read takes at most a turn's share.
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>({parser_.dataRemaining(), room.size(), static_cast<std::uint64_t>(kTurnShare)}));
  return asio::buffer(room.data(), n);
}

template <class Stream>
bool BasicConn<Stream>::TookPayload(Message& message, boost::asio::mutable_buffer room, std::size_t n) {
  // Every byte read is payload of the current frame (the room ends with it): the parser unmasks it
  // where it lies, and the message may end exactly at its last byte.
  std::size_t used = 0;
  const bool ended =
      n != 0 && Advance(message, {static_cast<char*>(room.data()), n}, true, used) == Step::Message;
  // A read that brought nothing leaves nothing held for a message that has no bytes yet.
  if (!ended && rare_ && rare_->store.size() == 0) DropStore();
  return ended;
}

template <class Stream>
typename BasicConn<Stream>::OpenRead BasicConn<Stream>::TryReadOpenMessage(Message& message) {
  if (const ReadRoom room = RoomToRead(); room != ReadRoom::Yes) {
    // ReadMessage waits for room, or answers the message that can never fit.
    if (room == ReadRoom::Never) {
      parser_.RefuseMessage();
      pending_ = Step::Fail;
    }
    return OpenRead::Slow;
  }
  if (parser_.dataRemaining() < conn_detail::kDirectReadMin) return OpenRead::Usual;
  // A long payload is read straight into the message's store.
  boost::system::error_code ec;
  const asio::mutable_buffer room = PayloadRoom(message);
  const std::size_t n = conn_detail::ReadNow(socket_, room, ec);
  if (ec) {
    TookPayload(message, room, 0);
    if (conn_detail::WouldBlock(ec)) return OpenRead::Wait;
    deferredErr_ = ec;  // reported by ReadMessage
    return OpenRead::Slow;
  }
  CountRead(n);
  drained_ = n < room.size();
  return TookPayload(message, room, n) ? OpenRead::Message : OpenRead::Again;
}

template <class Stream>
typename BasicConn<Stream>::Poll BasicConn<Stream>::TryReadMessage(Message& message, bool sameTurn) {
  if (!sameTurn) {
    // The loop may have waited since this connection's previous read: what it proved is gone, and
    // the share of reading begins anew.
    drained_ = false;
    NewTurn();
    if constexpr (requires { socket_.ForgetInput(); }) socket_.ForgetInput();
  }
  if (pending_ != Step::NeedMore) return Poll::Slow;  // ReadMessage answers it first
  for (;;) {
    if (buffer_.holding()) {
      const Step step = ParseBuffered(message);
      if (step == Step::Message) return Poll::Message;
      if (step != Step::NeedMore) {
        pending_ = step;
        return Poll::Slow;
      }
    }
    if (deferredErr_) return Poll::Slow;
    if (drained_) {
      drained_ = false;
      return Poll::Wait;
    }
    if (TurnSpent()) return Poll::Yield;
    if (parser_.messageOpen()) {
      const OpenRead next = TryReadOpenMessage(message);
      if (next == OpenRead::Again) continue;
      if (next != OpenRead::Usual) return static_cast<Poll>(next);
    }
    boost::system::error_code ec;
    if (buffer_.holding()) {
      const asio::mutable_buffer target = buffer_.prepare();
      const std::size_t n = conn_detail::ReadNow(socket_, target, ec);
      buffer_.commit(ec ? 0 : n);
      if (conn_detail::WouldBlock(ec)) return Poll::Wait;
      if (ec) {
        deferredErr_ = ec;  // reported by ReadMessage once the bytes before it are parsed
        return Poll::Slow;
      }
      CountRead(n);
      drained_ = n < target.size();
      continue;
    }
    // Nothing held: the bytes land in the loop thread's receive buffer and are parsed where they
    // lie; only what is left after the event they complete is kept by the connection.
    const std::span<char> rx = LoopReceiveBuffer(buffer_.size());
    const std::size_t n = conn_detail::ReadNow(socket_, asio::buffer(rx.data(), rx.size()), ec);
    if (conn_detail::WouldBlock(ec)) return Poll::Wait;
    if (ec) {
      deferredErr_ = ec;  // reported by ReadMessage once the bytes before it are parsed
      return Poll::Slow;
    }
    drained_ = n < rx.size();
    // A read that drained the socket ends the turn's reading anyway.
    if (!drained_) CountRead(n);
    std::size_t used = 0;
    const Step got = Advance(message, rx.first(n), false, used);
    buffer_.Keep(rx.data() + used, n - used);
    if (got == Step::Message) return Poll::Message;
    if (got != Step::NeedMore) {
      pending_ = got;
      return Poll::Slow;
    }
  }
}

template <class Stream>
boost::asio::awaitable<platform::Error> BasicConn<Stream>::ReadMessage(Message& message, bool continuing) {
  // This frame stays alive while the connection waits for the rest of a message: it keeps no
  // locals beyond the one read's result.
  drained_ = false;
  if (!continuing) message.payload.clear();
  if (pending_ != Step::NeedMore) {
    if (platform::Error err = co_await AnswerControl(std::exchange(pending_, Step::NeedMore))) co_return err;
  }
  for (;;) {
    Step step = ParseBuffered(message);
    if (step == Step::NeedMore) {
      // Every buffered byte is parsed.
      if (deferredErr_) co_return ReadError(std::exchange(deferredErr_, {}));
      if (TurnSpent()) {
        // The loop's other connections have their turn first.
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        NewTurn();
      }
      if (const ReadRoom room = RoomToRead(); room != ReadRoom::Yes) {
        if (room == ReadRoom::Never) {
          // RFC 6455 7.4.1: 1009, a message too big to process.
          parser_.RefuseMessage();
          co_return co_await AnswerControl(Step::Fail);
        }
        // Past the process budget the message waits: nothing more of it is read until room comes,
        // so only this page waits. A page that has gone meanwhile can never finish its message: its
        // connection ends as one that ends in the middle of a frame, and gives back what it held.
        boost::system::error_code ended;
        if (conn_detail::PeerEnded(socket_, ended)) co_return ReadError(ended);
        asio::steady_timer timer(socket_.get_executor(), conn_detail::kRoomRetry);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        NewTurn();
        continue;
      }
      if (parser_.dataRemaining() >= conn_detail::kDirectReadMin) {
        // A long payload is read straight into the message's store. What has arrived is read at
        // once: after a readiness wait of a loop socket, Asio's own read waits for the next
        // readiness event without reading first.
        boost::system::error_code ec;
        const asio::mutable_buffer room = PayloadRoom(message);
        std::size_t n = conn_detail::ReadNow(socket_, room, ec);
        if (conn_detail::WouldBlock(ec)) {
          std::tie(ec, n) = co_await socket_.async_read_some(room, asio::as_tuple(asio::use_awaitable));
          NewTurn();
        }
        CountRead(n);
        const bool ended = TookPayload(message, room, n);
        if (platform::Error err = Landed(ec, n)) co_return err;
        if (ended) co_return platform::Error{};
        continue;
      }
      if (buffer_.holding()) {
        // The unfinished part of a frame is held: the next bytes go after it (what has arrived at
        // once, as above).
        boost::system::error_code ec;
        std::size_t n = conn_detail::ReadNow(socket_, buffer_.prepare(), ec);
        if (conn_detail::WouldBlock(ec)) {
          std::tie(ec, n) = co_await socket_.async_read_some(buffer_.prepare(), asio::as_tuple(asio::use_awaitable));
          NewTurn();
        }
        CountRead(n);
        buffer_.commit(n);
        if (platform::Error err = Landed(ec, n)) co_return err;
        continue;
      }
      // Nothing held: what has arrived is read into the loop thread's receive buffer and parsed
      // there. Only a read that found nothing arms a readiness wait (armed at once, it sees the
      // next bytes), so that no buffer is held while the connection waits.
      boost::system::error_code ec;
      const std::span<char> rx = LoopReceiveBuffer(buffer_.size());
      const std::size_t n = socket_.read_some(asio::buffer(rx.data(), rx.size()), ec);
      if (conn_detail::WouldBlock(ec)) {
        co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        NewTurn();
        continue;
      }
      if (ec) co_return ReadError(ec);
      CountRead(n);
      std::size_t used = 0;
      step = Advance(message, rx.first(n), false, used);
      buffer_.Keep(rx.data() + used, n - used);
      if (step == Step::NeedMore) continue;
    }
    if (step == Step::Message) co_return platform::Error{};
    if (platform::Error err = co_await AnswerControl(step)) co_return err;
  }
}

template <class Stream>
boost::asio::awaitable<platform::Error> BasicConn<Stream>::AnswerControl(Step step) {
  if (step == Step::Ping) {
    ControlResult r = co_await WriteControl(Opcode::Pong, parser_.control());
    parser_.ReleaseControl();
    if (r.error && !r.ignorable) co_return std::move(r.error);
    co_return platform::Error{};
  }
  if (step == Step::Close) {
    platform::Error text = CloseErrorText(parser_.closeCode(), parser_.closeReason());
    co_await WriteControl(Opcode::Close, FormatCloseMessage(parser_.closeCode(), ""));  // a failure is ignored
    co_return text;
  }
  const int code = parser_.errorCloseCode();
  std::string payload = FormatCloseMessage(code, code == closecode::ProtocolError ? parser_.error() : "");
  if (payload.size() > kMaxControlPayload) payload = FormatCloseMessage(code, "");
  co_await WriteControl(Opcode::Close, payload);  // a failure is ignored
  co_return platform::Error("websocket: " + std::string(parser_.error()));
}

template <class Stream>
boost::asio::awaitable<typename BasicConn<Stream>::ControlResult> BasicConn<Stream>::WriteControl(
    Opcode opcode, std::string_view payload) {
  if (closeSent_) co_return ControlResult{"websocket: close sent", true};
  // A connection whose earlier write broke off writes nothing more: a frame after a torn one would
  // be read by the peer as part of it.
  if (WriteErr()) co_return ControlResult{*WriteErr(), false};

  std::array<char, 2 + kMaxControlPayload> frame;
  FrameHead head = EncodeFrameHead(opcode, payload.size());
  std::memcpy(frame.data(), head.bytes.data(), head.size);
  if (!payload.empty()) std::memcpy(frame.data() + head.size, payload.data(), payload.size());  // an empty one may have no data
  const std::size_t total = head.size + payload.size();

  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(frame.data(), total), ec);
  if (conn_detail::WouldBlock(ec)) {
    ec = {};
    n = 0;
  }
  if (!ec && n < total) {
    // The peer is slow to take bytes: allow the frame one second.
    auto self = std::make_shared<BasicConn*>(this);
    asio::steady_timer timer(socket_.get_executor(), conn_detail::kControlWriteWait);
    timer.async_wait([self](const boost::system::error_code& tec) {
      if (!tec && *self) (*self)->socket_.cancel();
    });
    auto [wec, written] = co_await asio::async_write(socket_, asio::buffer(frame.data() + n, total - n),
                                                     asio::as_tuple(asio::use_awaitable));
    *self = nullptr;
    timer.cancel();
    ec = wec == asio::error::operation_aborted ? asio::error::timed_out : wec;
  }
  if (ec) {
    // The frame may be torn on the wire (part of it went out before the second ran out): the write
    // failed like any network write, and nothing follows it.
    co_return ControlResult{WriteFailed(ec), false};
  }
  if (opcode == Opcode::Close) closeSent_ = true;
  co_return ControlResult{};
}

template <class Stream>
boost::asio::awaitable<platform::Error> BasicConn<Stream>::WriteMessage(MessageType type, std::string_view payload) {
  // The write is tried here rather than in a coroutine of its own: a reply that goes out at once
  // costs no second coroutine frame.
  std::size_t sent = 0;
  if (platform::Error err = WriteMessageNow(type, payload, sent)) co_return err;
  if (sent < FrameSize(payload.size())) co_return co_await WriteMessageRest(type, payload, sent);
  co_return platform::Error{};
}

template <class Stream>
platform::Error BasicConn<Stream>::WriteMessageNow(MessageType type, std::string_view payload, std::size_t& sent) {
  if (payload.size() <= 125) {
    // The head of a short frame: FIN and the opcode, then the length (the reply of most requests).
    const char head[2] = {static_cast<char>(0x80 | static_cast<int>(type)), static_cast<char>(payload.size())};
    return WriteNow({head, 2}, payload, sent);
  }
  const FrameHead head = EncodeFrameHead(static_cast<Opcode>(type), payload.size());
  return WriteNow({reinterpret_cast<const char*>(head.bytes.data()), head.size}, payload, sent);
}

template <class Stream>
boost::asio::awaitable<platform::Error> BasicConn<Stream>::WriteMessageRest(MessageType type, std::string_view payload,
                                                                            std::size_t sent) {
  const FrameHead head = EncodeFrameHead(static_cast<Opcode>(type), payload.size());
  co_return co_await WriteRest({reinterpret_cast<const char*>(head.bytes.data()), head.size}, payload, sent);
}

template <class Stream>
boost::asio::awaitable<platform::Error> BasicConn<Stream>::WriteRaw(std::string_view bytes) {
  std::size_t sent = 0;
  if (platform::Error err = WriteNow(bytes, {}, sent)) co_return err;
  if (sent < bytes.size()) co_return co_await WriteRest(bytes, {}, sent);
  co_return platform::Error{};
}

template <class Stream>
platform::Error BasicConn<Stream>::WriteNow(std::string_view first, std::string_view second, std::size_t& sent) {
  sent = 0;
  if (closeSent_) return platform::Error("websocket: close sent");
  if (WriteErr()) return *WriteErr();
  boost::system::error_code ec;
  std::size_t n;
  if (second.empty() || first.empty()) {
    n = socket_.write_some(asio::buffer(second.empty() ? first : second), ec);
  } else if (first.size() + second.size() <= kJoinedWriteMax) {
    // A short frame goes out as one piece of memory: one send costs the kernel less than a
    // scattered write.
    const std::span<char> out = LoopSendBuffer();
    std::memcpy(out.data(), first.data(), first.size());
    std::memcpy(out.data() + first.size(), second.data(), second.size());
    n = socket_.write_some(asio::buffer(out.data(), first.size() + second.size()), ec);
  } else {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(first), asio::buffer(second)};
    n = socket_.write_some(bufs, ec);
  }
  if (conn_detail::WouldBlock(ec)) return platform::Error{};
  if (ec) return WriteFailed(ec);
  sent = n;
  return platform::Error{};
}

template <class Stream>
boost::asio::awaitable<platform::Error> BasicConn<Stream>::WriteRest(std::string_view first, std::string_view second,
                                                                     std::size_t sent) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(first), asio::buffer(second)};
  if (sent < first.size()) {
    bufs[0] = asio::buffer(first.substr(sent));
  } else {
    bufs[0] = asio::const_buffer();
    bufs[1] = asio::buffer(second.substr(sent - first.size()));
  }
  auto [ec, written] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return WriteFailed(ec);
  co_return platform::Error{};
}

template <class Stream>
void BasicConn<Stream>::Close() {
  if (closeSent_) {
    // The close frame is on its way while the page may still be sending (a message past the read
    // limit, say): closing now would reset the connection and lose the frame. Stop writing, drop
    // what still arrives, and close within a second.
    if constexpr (requires(boost::system::error_code& e) { socket_.ReadSome(asio::mutable_buffer(), e); }) {
      // What has already arrived is dropped here: after a readiness wait of a loop socket, Asio's
      // own read waits for the next readiness event without reading first. The page's end (or a
      // failure) met on the way leaves nothing to lose by closing at once.
      const std::span<char> rx = LoopReceiveBuffer(conn_detail::kDrainReadSize);
      for (int i = 0; i < conn_detail::kDrainReads; ++i) {
        boost::system::error_code ec;
        socket_.ReadSome(asio::buffer(rx.data(), rx.size()), ec);
        if (conn_detail::WouldBlock(ec)) break;
        if (ec) {
          socket_.close(ec);
          return;
        }
      }
    }
    using platform::http::LingeringCloseDetached;
    LingeringCloseDetached(std::move(socket_));
    return;
  }
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace platform::websocket

#pragma GCC diagnostic pop
