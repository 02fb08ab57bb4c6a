#pragma once
// One WebSocket connection on the server side, after the handshake: reads whole data messages
// (answering pings and closes from inside the read), writes messages as single frames, and closes.
// A connection belongs to one coroutine: reads and writes never overlap.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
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

  // Reads the next whole data message, fragments joined. Pings are answered with pongs and pongs
  // dropped on the way. A close from the peer is answered, and the read fails with its close text;
  // a protocol error is answered with close 1002 and fails the read with "websocket: " + reason;
  // a message above the read limit with close 1009 and "websocket: read limit exceeded".
  boost::asio::awaitable<std::pair<Message, platform::Error>> ReadMessage();

  // Writes one final, unmasked frame; waits as long as the peer takes to accept the bytes.
  boost::asio::awaitable<platform::Error> WriteMessage(MessageType type, std::string_view payload);

  // Writes bytes outside any frame: the handshake response, before the first frame.
  boost::asio::awaitable<platform::Error> WriteRaw(std::string_view bytes);

  // Closes the network connection at once; no close frame is sent or awaited.
  void Close();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  struct ControlResult {
    platform::Error error;
    bool ignorable = false;  // the close handshake had begun, or the second ran out
  };
  boost::asio::awaitable<platform::Error> WriteParts(std::string_view first, std::string_view second);
  boost::asio::awaitable<ControlResult> WriteControl(Opcode opcode, std::string_view payload);
  boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> ReadSome(char* into, std::size_t size);
  std::string NetError(std::string_view op, const boost::system::error_code& ec) const;

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::endpoint remote_;
  FrameParser parser_;
  std::string pending_;   // bytes read past the end of the last message, kept only when there are any
  platform::Error writeErr_;  // once a write broke off, every later write fails with it
  bool writeTimedOut_ = false;
  bool closeSent_ = false;
  std::uint32_t readBufferSize_;
};

}  // namespace platform::websocket
