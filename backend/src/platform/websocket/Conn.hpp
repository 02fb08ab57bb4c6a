#pragma once
// One WebSocket connection on the server side, after the handshake: reads whole data messages
// (answering pings and closes from inside the read), writes messages as single frames, and closes.
// A connection belongs to one coroutine: reads and writes never overlap.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Error.hpp"
#include "platform/websocket/Frame.hpp"
#include "platform/websocket/FrameParser.hpp"

namespace platform::websocket {

struct Message {
  MessageType type = MessageType::Text;
  std::string payload;
};

class Conn {
 public:
  // readLimit bounds one incoming message (0: no bound); readBufferSize is the size of the staging
  // buffer taken from a per-thread pool only while bytes are being read.
  Conn(boost::asio::ip::tcp::socket socket, std::uint64_t readLimit, std::size_t readBufferSize);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads the next whole data message into `message` (its payload replaced), fragments joined. Pings are answered with pongs and pongs
  // dropped on the way. A close from the peer is answered, and the read fails with its close text;
  // a protocol error is answered with close 1002 and fails the read with "websocket: " + reason;
  // a message above the read limit with close 1009 and "websocket: read limit exceeded".
  boost::asio::awaitable<platform::Error> ReadMessage(Message& message);

  // Writes one final, unmasked frame; waits as long as the peer takes to accept the bytes.
  boost::asio::awaitable<platform::Error> WriteMessage(MessageType type, std::string_view payload);

  // Writes bytes outside any frame: the handshake response, before the first frame.
  boost::asio::awaitable<platform::Error> WriteRaw(std::string_view bytes);

  // Closes the network connection at once; no close frame is sent or awaited. After a close frame
  // went out, the connection stops writing and drains its input for up to a second first, so that
  // the frame is not lost to a reset.
  void Close();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // What the buffered bytes call for next.
  enum class Step : std::uint8_t { Message, Ping, Close, Fail, NeedMore };
  enum class Target : std::uint8_t { Tail, Scratch, Chunk };
  struct ControlResult {
    platform::Error error;
    bool ignorable = false;  // the close handshake had begun, or the second ran out
  };

  Step Advance(Message& message);                       // parses what is buffered; no I/O
  boost::asio::mutable_buffer ReadTarget(Message& message);  // where the next read lands
  platform::Error Landed(Message& message, const boost::system::error_code& ec, std::size_t n);
  std::size_t GrowTail(Message& message);                 // room for a long payload in place
  void TookTail(Message& message, std::size_t room, std::size_t n);
  void TookScratch(std::span<char> scratch, std::size_t n);  // bytes that landed in the scratch
  void KeepRest();   // a message ended: keep the bytes after it, give the staging buffer back
  void DropChunk();  // every buffered byte is parsed: give the staging buffer back
  platform::Error ReadError(const boost::system::error_code& ec) const;
  // Answers a ping, a close or a protocol error; the error ends the read (none for a ping answered).
  boost::asio::awaitable<platform::Error> AnswerControl(Step step);
  boost::asio::awaitable<platform::Error> WriteParts(std::string_view first, std::string_view second);
  boost::asio::awaitable<ControlResult> WriteControl(Opcode opcode, std::string_view payload);
  std::string NetError(std::string_view op, const boost::system::error_code& ec) const;

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint remote_;
  FrameParser parser_;
  std::string pending_;  // bytes read past the end of the last message, kept only when there are any
  std::unique_ptr<char[]> chunk_;  // staging buffer, held only while its bytes are being parsed
  char* data_ = nullptr;           // the bytes being parsed: in chunk_, pending_ or the message's tail
  std::uint32_t len_ = 0;
  std::uint32_t off_ = 0;
  std::uint32_t readBufferSize_;
  std::uint32_t room_ = 0;  // bytes the message grew by for a read in place
  Target target_ = Target::Scratch;
  bool direct_ = false;       // data_ is the message's own tail (already in place)
  bool fromPending_ = false;  // data_ is pending_
  bool writeTimedOut_ = false;
  bool closeSent_ = false;
  platform::Error writeErr_;  // once a write broke off, every later write fails with it
  boost::system::error_code deferredErr_;  // a read failure met after bytes that are still to parse
};

}  // namespace platform::websocket
