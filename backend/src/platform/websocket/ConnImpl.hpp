#pragma once
// The definitions of BasicConn: Conn.cpp builds them once for TCP sockets, and a test includes them
// to drive a connection over a stream of its own.
#include "platform/websocket/Conn.hpp"
#include "platform/websocket/LoopBuffers.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/http/Linger.hpp"
#include "platform/text/Ascii.hpp"
#include "platform/text/Endpoint.hpp"
#include "platform/text/Errno.hpp"

// GCC 12 takes Asio's recycled coroutine frames for a new/delete mismatch (they are allocated and
// freed by the same thread_info_base pair); the warning is a false positive here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::websocket {

namespace asio = boost::asio;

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
  const bool ended = n != 0 && Advance(message, {static_cast<char*>(room.data()), n}, true, used) == Step::Message;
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
bool BasicConn<Stream>::TryWriteControl(Opcode opcode, std::string_view payload, ControlFrame& frame,
                                        ControlResult& result) {
  if (closeSent_) {
    result = ControlResult{"websocket: close sent", true};
    return true;
  }
  // A connection whose earlier write broke off writes nothing more: a frame after a torn one would
  // be read by the peer as part of it.
  if (WriteErr()) {
    result = ControlResult{*WriteErr(), false};
    return true;
  }
  const FrameHead head = EncodeFrameHead(opcode, payload.size());
  std::memcpy(frame.bytes.data(), head.bytes.data(), head.size);
  if (!payload.empty())
    std::memcpy(frame.bytes.data() + head.size, payload.data(), payload.size());  // an empty one may have no data
  frame.size = head.size + payload.size();

  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(frame.bytes.data(), frame.size), ec);
  if (conn_detail::WouldBlock(ec)) {
    ec = {};
    n = 0;
  }
  if (ec) {
    result = ControlResult{WriteFailed(ec), false};
    return true;
  }
  if (n < frame.size) {
    frame.sent = n;
    return false;
  }
  if (opcode == Opcode::Close) closeSent_ = true;
  result = ControlResult{};
  return true;
}

template <class Stream>
platform::Error BasicConn<Stream>::ClosingAnswer(Step step, std::string& payload) {
  if (step == Step::Close) {
    payload = FormatCloseMessage(parser_.closeCode(), "");
    return CloseErrorText(parser_.closeCode(), parser_.closeReason());
  }
  const int code = parser_.errorCloseCode();
  payload = FormatCloseMessage(code, code == closecode::ProtocolError ? parser_.error() : "");
  if (payload.size() > kMaxControlPayload) payload = FormatCloseMessage(code, "");
  return platform::Error("websocket: " + std::string(parser_.error()));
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
boost::asio::awaitable<platform::Error> BasicConn<Stream>::WriteRaw(std::string_view bytes) {
  std::size_t sent = 0;
  if (platform::Error err = WriteNow(bytes, {}, sent)) co_return err;
  if (sent == bytes.size()) co_return platform::Error{};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(platform::Error)>(
      [this, bytes, sent](auto handler) { this->StartWriteRest(bytes, std::string_view(), sent, std::move(handler)); },
      asio::use_awaitable);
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
void BasicConn<Stream>::Close() {
  if (closeSent_) {
    // The close frame is on its way while the page may still be sending (a message past the read
    // limit, say): closing now would reset the connection and lose the frame. Stop writing, drop
    // what still arrives, and close within a second.
    if constexpr (requires(boost::system::error_code & e) { socket_.ReadSome(asio::mutable_buffer(), e); }) {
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
