#pragma once
// The frame layer of a WebSocket server endpoint (RFC 6455 section 5) as a pure state machine over
// bytes: no I/O, no allocation. It checks each frame header in the order the rules apply, unmasks
// payloads in place in the caller's buffer, joins fragments by reporting their bytes one after the
// other, and collects control payloads (at most 125 bytes) in a store of its own, allocated only
// while a control frame with a payload is being read and reported. Between frames it is a few
// dozen bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/websocket/Frame.hpp"

namespace platform::websocket {

class FrameParser {
 public:
  enum class Event : std::uint8_t {
    NeedMore,    // every byte given was taken; nothing to report yet
    Data,        // data(): payload bytes of the current data message, unmasked, inside the input
    MessageEnd,  // the final fragment is complete; messageType() tells text or binary
    Ping,        // control(): the ping's payload
    Pong,        // control(): the pong's payload
    Close,       // closeCode() and closeReason(); code 1005 when the payload held none
    Error,       // error(): the reason; errorCloseCode() the code of the close frame to answer with
  };

  // readLimit bounds the total payload of one data message; 0 means no bound.
  explicit FrameParser(std::uint64_t readLimit = 0) : readLimit_(readLimit) {}

  // Parses from `data`; sets `consumed` to the number of bytes taken (consumed <= size). Payload
  // bytes of data frames are unmasked in place. Every event but NeedMore may leave input untaken;
  // call again with the rest. After Error, every call returns Error and takes nothing.
  Event Next(char* data, std::size_t size, std::size_t& consumed);

  std::string_view data() const { return data_; }
  MessageType messageType() const { return messageType_; }
  // The payload of the last ping, pong or close: valid until ReleaseControl() or the next control
  // frame.
  std::string_view control() const { return {control_.get(), controlLen_}; }
  int closeCode() const { return closeCode_; }
  std::string_view closeReason() const {
    return controlLen_ < 2 ? std::string_view() : std::string_view(control_.get() + 2, controlLen_ - 2u);
  }
  // Gives the control-payload store back once the last control frame has been dealt with (nothing
  // happens while one is still being collected).
  void ReleaseControl();
  bool holdingControl() const { return control_ != nullptr; }
  std::string_view error() const { return {error_, errorLen_}; }
  int errorCloseCode() const { return errorCloseCode_; }

  // Payload bytes still to come in the data frame being read (0 outside a data frame's payload):
  // lets a reader put a large payload straight into its message instead of a staging buffer.
  std::uint64_t dataRemaining() const { return state_ == State::Payload && IsData() ? remaining_ : 0; }
  // Inside a data frame's payload: the bytes of its message (all fragments so far) already taken.
  std::uint64_t messageTaken() const { return dataRemaining() != 0 ? messageLen_ - remaining_ : 0; }

  // A data message has begun and its last payload byte has not come yet (its next bytes may be
  // payload).
  bool messageOpen() const { return fragmented_ || dataRemaining() != 0; }
  // The message being read cannot be held: the parser fails as for a message past the read limit.
  void RefuseMessage() { Fail(kReadLimitReason, closecode::MessageTooBig); }

  static constexpr std::string_view kReadLimitReason = "read limit exceeded";

 private:
  enum class State : std::uint8_t { Head, Length, Mask, Payload, MessageEnd, Failed };

  bool IsData() const { return opcode_ <= 0x2; }
  // A whole unfragmented data message of at most 125 bytes at the start of the input, taken in one
  // step: true with the event to report (Data, or MessageEnd for an empty one), false with nothing
  // taken when the input holds anything else.
  bool WholeSmallMessage(char* data, std::size_t size, std::size_t& consumed, Event& event);
  void Expect(State state, std::uint8_t bytes);
  Event Fail(std::string_view reason, int closeCode = closecode::ProtocolError);  // reason: a literal
  // Each returns an event to report, or NeedMore to go on parsing.
  Event CheckHead();      // after the first two bytes
  Event CheckLength();    // once the payload length is known
  Event StartPayload();   // after the mask key
  Event FinishControl();  // after a control frame's last payload byte

  std::uint64_t readLimit_;
  std::uint64_t remaining_ = 0;   // payload bytes left in the current frame
  std::uint64_t messageLen_ = 0;  // payload bytes announced so far for the current data message
  std::string_view data_;
  std::unique_ptr<char[]> control_;  // kMaxControlPayload bytes, while a control payload is held
  const char* error_ = "";           // a literal
  std::array<std::uint8_t, 8> scratch_{};  // the header part being collected: 2, 2, 8 or 4 bytes
  std::array<std::uint8_t, 4> mask_{};
  std::uint16_t closeCode_ = 0;
  std::uint16_t errorCloseCode_ = 0;
  State state_ = State::Head;
  std::uint8_t have_ = 0;  // bytes of scratch_ filled
  std::uint8_t need_ = 2;  // bytes of scratch_ the current state needs
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  bool masked_ = false;
  bool fragmented_ = false;  // a data message has begun and its final frame has not yet come
  std::uint8_t maskPos_ = 0;
  MessageType messageType_ = MessageType::Text;
  std::uint8_t controlLen_ = 0;
  std::uint8_t errorLen_ = 0;
};

}  // namespace platform::websocket
