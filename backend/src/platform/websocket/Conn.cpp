#include "platform/websocket/Conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::websocket {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kControlWriteWait = std::chrono::seconds(1);
// A data payload at least this long still to come is read straight into the message.
constexpr std::size_t kDirectReadMin = 16 * 1024;
constexpr std::size_t kDirectReadMax = 1024 * 1024;
constexpr std::size_t kPoolKeep = 64;

// Staging buffers for reads, one pool per loop thread: a connection holds one only while it has
// bytes to parse, never while it waits for the next message.
class BufferPool {
 public:
  static std::unique_ptr<char[]> Take(std::size_t size) {
    auto& pool = Local();
    if (pool.size == size && !pool.free.empty()) {
      auto buf = std::move(pool.free.back());
      pool.free.pop_back();
      return buf;
    }
    return std::unique_ptr<char[]>(new char[size]);
  }
  static void Give(std::unique_ptr<char[]> buf, std::size_t size) {
    auto& pool = Local();
    if (pool.size != size) {
      pool.free.clear();
      pool.size = size;
    }
    if (pool.free.size() < kPoolKeep) pool.free.push_back(std::move(buf));
  }

 private:
  struct State {
    std::size_t size = 0;
    std::vector<std::unique_ptr<char[]>> free;
  };
  static State& Local() {
    thread_local State state;
    return state;
  }
};

class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }
  char* Take(std::size_t size) {
    if (!buf_) {
      buf_ = BufferPool::Take(size);
      size_ = size;
    }
    return buf_.get();
  }
  void Release() {
    if (buf_) BufferPool::Give(std::move(buf_), size_);
  }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
};

std::string Endpoint(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

Conn::Conn(tcp::socket socket, std::uint64_t readLimit, std::size_t readBufferSize)
    : socket_(std::move(socket)),
      parser_(readLimit),
      readBufferSize_(static_cast<std::uint32_t>(readBufferSize == 0 ? 4096 : readBufferSize)) {
  boost::system::error_code ec;
  remote_ = socket_.remote_endpoint(ec);
  socket_.non_blocking(true, ec);
}

std::string Conn::NetError(std::string_view op, const boost::system::error_code& ec) const {
  boost::system::error_code ignored;
  std::string text(op);
  text += " tcp ";
  text += Endpoint(socket_.local_endpoint(ignored));
  text += "->";
  text += Endpoint(remote_);
  text += ": ";
  if (ec == asio::error::timed_out) {
    text += "i/o timeout";
  } else {
    text += op;
    text += ": ";
    text += LowerFirst(ec.message());
  }
  return text;
}

asio::awaitable<std::pair<std::size_t, boost::system::error_code>> Conn::ReadSome(char* into, std::size_t size) {
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(into, size), ec);
    if (!WouldBlock(ec)) co_return std::pair{n, ec};
    auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return std::pair{std::size_t{0}, wec};
  }
}

asio::awaitable<std::pair<Message, platform::Error>> Conn::ReadMessage() {
  using Event = FrameParser::Event;
  Message message;
  std::string carry = std::move(pending_);
  pending_.clear();
  Lease lease;
  char* buf = carry.data();
  std::size_t have = carry.size(), off = 0;
  bool direct = false;  // the bytes in buf are the message's own tail

  for (;;) {
    for (;;) {
      std::size_t used = 0;
      Event ev = parser_.Next(buf + off, have - off, used);
      off += used;
      if (ev == Event::NeedMore) break;
      switch (ev) {
        case Event::Data:
          if (!direct) message.payload.append(parser_.data());
          break;
        case Event::MessageEnd:
          message.type = parser_.messageType();
          if (off < have) pending_.assign(buf + off, have - off);
          co_return std::pair{std::move(message), platform::Error{}};
        case Event::Ping: {
          ControlResult r = co_await WriteControl(Opcode::Pong, parser_.control());
          if (r.error && !r.ignorable) co_return std::pair{Message{}, std::move(r.error)};
          break;
        }
        case Event::Pong:
          break;
        case Event::Close: {
          std::string text = CloseErrorText(parser_.closeCode(), parser_.closeReason());
          co_await WriteControl(Opcode::Close, FormatCloseMessage(parser_.closeCode(), ""));
          co_return std::pair{Message{}, platform::Error(std::move(text))};
        }
        case Event::Error: {
          std::string payload = parser_.errorCloseCode() == closecode::ProtocolError
                                    ? FormatCloseMessage(closecode::ProtocolError, parser_.error())
                                    : FormatCloseMessage(parser_.errorCloseCode(), "");
          if (payload.size() > kMaxControlPayload) payload = FormatCloseMessage(parser_.errorCloseCode(), "");
          co_await WriteControl(Opcode::Close, payload);
          co_return std::pair{Message{}, platform::Error("websocket: " + parser_.error())};
        }
        case Event::NeedMore:
          break;
      }
    }

    // Everything buffered is parsed: give the staging buffer back before waiting.
    carry = std::string();
    lease.Release();
    buf = nullptr;
    have = off = 0;
    direct = false;

    auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec = wec;
    std::size_t n = 0;
    if (!ec) {
      if (std::uint64_t remaining = parser_.dataRemaining(); remaining >= kDirectReadMin) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDirectReadMax));
        std::size_t old = message.payload.size();
        message.payload.resize(old + want);
        std::tie(n, ec) = co_await ReadSome(message.payload.data() + old, want);
        message.payload.resize(old + n);
        buf = message.payload.data() + old;
        direct = true;
      } else {
        buf = lease.Take(readBufferSize_);
        n = socket_.read_some(asio::buffer(buf, readBufferSize_), ec);
        if (WouldBlock(ec)) {
          ec = {};
          n = 0;
        }
      }
    }
    if (ec) {
      // RFC 6455 7.1.5: a connection that ends without a close frame is closed abnormally.
      if (ec == asio::error::eof) {
        co_return std::pair{Message{}, platform::Error(CloseErrorText(closecode::Abnormal, "unexpected EOF"))};
      }
      co_return std::pair{Message{}, platform::Error(NetError("read", ec))};
    }
    have = n;
  }
}

asio::awaitable<Conn::ControlResult> Conn::WriteControl(Opcode opcode, std::string_view payload) {
  if (closeSent_) co_return ControlResult{"websocket: close sent", true};
  if (writeErr_) co_return ControlResult{writeErr_, writeTimedOut_};

  std::array<char, 2 + kMaxControlPayload> frame;
  FrameHead head = EncodeFrameHead(opcode, payload.size());
  std::memcpy(frame.data(), head.bytes.data(), head.size);
  std::memcpy(frame.data() + head.size, payload.data(), payload.size());
  const std::size_t total = head.size + payload.size();

  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(frame.data(), total), ec);
  if (WouldBlock(ec)) {
    ec = {};
    n = 0;
  }
  if (!ec && n < total) {
    // The peer is slow to take bytes: allow the frame one second.
    auto self = std::make_shared<Conn*>(this);
    asio::steady_timer timer(socket_.get_executor(), kControlWriteWait);
    timer.async_wait([self](const boost::system::error_code& tec) {
      if (!tec && *self) (*self)->socket_.cancel();
    });
    auto [wec, written] = co_await asio::async_write(
        socket_, asio::buffer(frame.data() + n, total - n), asio::as_tuple(asio::use_awaitable));
    *self = nullptr;
    timer.cancel();
    ec = wec == asio::error::operation_aborted ? asio::error::timed_out : wec;
  }
  if (ec) {
    writeErr_ = NetError("write", ec);
    writeTimedOut_ = ec == asio::error::timed_out;
    co_return ControlResult{writeErr_, writeTimedOut_};
  }
  if (opcode == Opcode::Close) closeSent_ = true;
  co_return ControlResult{};
}

asio::awaitable<platform::Error> Conn::WriteMessage(MessageType type, std::string_view payload) {
  FrameHead head = EncodeFrameHead(static_cast<Opcode>(type), payload.size());
  co_return co_await WriteParts(std::string_view(reinterpret_cast<const char*>(head.bytes.data()), head.size),
                                payload);
}

asio::awaitable<platform::Error> Conn::WriteRaw(std::string_view bytes) {
  co_return co_await WriteParts(bytes, {});
}

asio::awaitable<platform::Error> Conn::WriteParts(std::string_view first, std::string_view second) {
  if (closeSent_) co_return platform::Error("websocket: close sent");
  if (writeErr_) co_return writeErr_;

  std::array<asio::const_buffer, 2> bufs{asio::buffer(first), asio::buffer(second)};
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(bufs, ec);  // most writes complete here, without a suspension
  if (WouldBlock(ec)) {
    ec = {};
    n = 0;
  }
  if (!ec && n < first.size() + second.size()) {
    if (n < first.size()) {
      bufs[0] = asio::buffer(first.substr(n));
    } else {
      bufs[0] = asio::const_buffer();
      bufs[1] = asio::buffer(second.substr(n - first.size()));
    }
    auto [wec, written] = co_await asio::async_write(socket_, bufs, asio::as_tuple(asio::use_awaitable));
    ec = wec;
  }
  if (ec) {
    writeErr_ = NetError("write", ec);
    co_return writeErr_;
  }
  co_return platform::Error{};
}

void Conn::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace platform::websocket
