/*
 * Turns a byte stream, cut at arbitrary points, into events for data, message ends and control
 * frames. Next either takes a whole small message at once or loops through the states head,
 * length, mask and payload, where each completed header part goes to a check that picks the next
 * state. Progress lives in the members, so a header or payload may be split across calls.
 * Fragmentation state is kept apart from the current frame's fields, which lets a control frame
 * arrive between two fragments. A failure is final.
 */
#include "platform/websocket/FrameParser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform::websocket {

namespace {

// XORs the payload with the 4-byte key, starting at key position `pos` (RFC 6455 5.3).
void Unmask(char* p, std::size_t n, const std::array<std::uint8_t, 4>& key, std::uint8_t& pos) {
  // The key as a word, turned so that its first byte in memory is the one for p[0].
  std::uint32_t k32;
  std::memcpy(&k32, key.data(), 4);
  // With key bytes A B C D and pos 1, the word must lie in memory as B C D A. The direction of the
  // rotation depends on byte order because the first byte in memory is the lowest on little-endian
  // machines and the highest on big-endian ones.
  if (pos != 0) {
    if constexpr (std::endian::native == std::endian::little) {
      k32 = std::rotr(k32, 8 * pos);
    } else {
      k32 = std::rotl(k32, 8 * pos);
    }
  }
  const std::uint64_t k64 = (std::uint64_t{k32} << 32) | k32;  // the key twice, in memory order
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    // memcpy because the payload may start at any address, where a direct 64-bit access would need
    // alignment.
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  if (i + 4 <= n) {
    std::uint32_t v;
    std::memcpy(&v, p + i, 4);
    v ^= k32;
    std::memcpy(p + i, &v, 4);
    i += 4;
  }
  // At most three bytes are left. The word loops advanced i by multiples of 4, so the rotated
  // words and this index agree on the key phase.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[(pos + i) & 3]);
  // Carried over so that the next piece of the same frame goes on at the right key byte: after 5
  // bytes from 0 it is 1.
  pos = static_cast<std::uint8_t>((pos + n) & 3);
}

// The reasons that carry a value, one literal each: the reserved bits of the first byte (0x10 to
// 0x70) and the opcodes 3 to 7 and 11 to 15.
std::string_view ReservedBitsReason(unsigned rsv) {
  static constexpr std::string_view reasons[] = {"",
                                                 "unexpected reserved bits 0x10",
                                                 "unexpected reserved bits 0x20",
                                                 "unexpected reserved bits 0x30",
                                                 "unexpected reserved bits 0x40",
                                                 "unexpected reserved bits 0x50",
                                                 "unexpected reserved bits 0x60",
                                                 "unexpected reserved bits 0x70"};
  // The three reserved bits become the index: 0x40 >> 4 is 4.
  return reasons[(rsv >> 4) & 7];
}

// The empty entries belong to known opcodes, which CheckHead handles before it would ask for a
// reason.
std::string_view UnknownOpcodeReason(unsigned opcode) {
  static constexpr std::string_view reasons[] = {"",
                                                 "",
                                                 "",
                                                 "unknown opcode 3",
                                                 "unknown opcode 4",
                                                 "unknown opcode 5",
                                                 "unknown opcode 6",
                                                 "unknown opcode 7",
                                                 "",
                                                 "",
                                                 "",
                                                 "unknown opcode 11",
                                                 "unknown opcode 12",
                                                 "unknown opcode 13",
                                                 "unknown opcode 14",
                                                 "unknown opcode 15"};
  return reasons[opcode & 15];
}

}  // namespace

// Starts collecting a header part of the given size. have_ must go back to 0, or the new part
// would be stored behind the old one's length.
void FrameParser::Expect(State state, std::uint8_t bytes) {
  state_ = state;
  have_ = 0;
  need_ = bytes;
}

FrameParser::Event FrameParser::Fail(std::string_view reason, int closeCode) {
  state_ = State::Failed;
  // Only pointer and length are kept, so the reason must outlive the parser and be at most 255
  // bytes long.
  error_ = reason.data();
  errorLen_ = static_cast<std::uint8_t>(reason.size());
  errorCloseCode_ = static_cast<std::uint16_t>(closeCode);
  return Event::Error;
}

void FrameParser::ReleaseControl() {
  // A control payload is still being filled in this state, and dropping the store would leave the
  // next copy without a target. During a data payload the store holds only an already reported
  // frame and can go.
  if (state_ == State::Payload && !IsData()) return;
  control_.reset();
  controlLen_ = 0;
}

bool FrameParser::WholeSmallMessage(char* data, std::size_t size, std::size_t& consumed, Event& event) {
  // The frame that carries nearly every request: final, masked, a text or binary opcode with no
  // reserved bit, a 7-bit length, outside a fragmented message, within the read limit, and all of
  // it in the input. Anything else goes the general way, which checks it in the rules' order.
  const auto b0 = static_cast<std::uint8_t>(data[0]);
  // Reading two bytes unchecked relies on Next calling this with at least 6, the size of a short
  // masked header.
  const auto b1 = static_cast<std::uint8_t>(data[1]);
  const std::uint8_t opcode = b0 & 0x0F;
  const std::size_t len = b1 & 0x7F;
  // One comparison covers the final bit and all three reserved bits. Lengths 126 and 127 mark
  // extended forms and fall out through the 125 limit. Nothing is written before this test passes,
  // so the general path can start afresh on the same bytes.
  if ((b0 & 0xF0) != 0x80 || (opcode != 0x1 && opcode != 0x2) || (b1 & 0x80) == 0 || len > kMaxControlPayload ||
      fragmented_ || size < 6 + len || (readLimit_ != 0 && len > readLimit_)) {
    return false;
  }
  opcode_ = opcode;
  fin_ = true;
  masked_ = true;
  messageType_ = static_cast<MessageType>(opcode);
  messageLen_ = len;
  remaining_ = 0;
  std::memcpy(mask_.data(), data + 2, 4);
  maskPos_ = 0;
  char* const payload = data + 6;
  Unmask(payload, len, mask_, maskPos_);
  consumed = 6 + len;
  if (len == 0) {
    event = Event::MessageEnd;  // the parser stays at the next frame's head
    return true;
  }
  data_ = std::string_view(payload, len);
  // Data is reported now and the end on the next call, since one call returns one event.
  state_ = State::MessageEnd;
  event = Event::Data;
  return true;
}

FrameParser::Event FrameParser::Next(char* data, std::size_t size, std::size_t& consumed) {
  // have_ must be 0: if an earlier call already took the first header byte, the input no longer
  // begins at a frame's start.
  if (state_ == State::Head && have_ == 0 && size >= 6) {
    if (Event event; WholeSmallMessage(data, size, consumed, event)) return event;
  }
  consumed = 0;
  for (;;) {
    switch (state_) {
      case State::Failed: return Event::Error;

      // Takes no input, so the caller gets this event even from a call with size 0, and must make
      // that call to learn that the message is complete.
      case State::MessageEnd: Expect(State::Head, 2); return Event::MessageEnd;

      case State::Head:
      case State::Length:
      case State::Mask: {
        std::size_t take = std::min<std::size_t>(need_ - have_, size - consumed);
        std::uint8_t* into = state_ == State::Mask ? mask_.data() : scratch_.data();
        // Skipped for an empty input, where the data pointer may be null and memcpy would not
        // allow it.
        if (take != 0) std::memcpy(into + have_, data + consumed, take);
        have_ = static_cast<std::uint8_t>(have_ + take);
        consumed += take;
        if (have_ < need_) return Event::NeedMore;
        // NeedMore from these checks means "carry on in the new state", unlike the return above,
        // which means the input ran out.
        Event ev = state_ == State::Head ? CheckHead() : state_ == State::Length ? CheckLength() : StartPayload();
        if (ev != Event::NeedMore) return ev;
        break;
      }

      case State::Payload: {
        std::size_t avail = size - consumed;
        if (avail == 0) return Event::NeedMore;
        // Compared in 64 bits, so a huge announced length is not cut down before the minimum is
        // taken. The result is at least 1, as this state is entered only with payload left.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail));
        char* p = data + consumed;
        Unmask(p, n, mask_, maskPos_);
        consumed += n;
        remaining_ -= n;
        if (IsData()) {
          data_ = std::string_view(p, n);
          if (remaining_ == 0) {
            if (fin_) state_ = State::MessageEnd;
            else Expect(State::Head, 2);
          }
          return Event::Data;
        }
        // Fits the store because CheckHead refused control frames longer than kMaxControlPayload.
        // The bytes are copied since the payload may be spread over several input buffers.
        std::memcpy(control_.get() + controlLen_, p, n);
        controlLen_ = static_cast<std::uint8_t>(controlLen_ + n);
        if (remaining_ == 0) return FinishControl();
        break;
      }
    }
  }
}

// Control opcodes leave fragmented_, messageType_ and messageLen_ alone, so a ping between two
// fragments does not disturb the message around it.
FrameParser::Event FrameParser::CheckHead() {
  const std::uint8_t b0 = scratch_[0], b1 = scratch_[1];
  fin_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0F;
  masked_ = (b1 & 0x80) != 0;
  const std::uint8_t len7 = b1 & 0x7F;

  // RFC 6455 5.2: no extension is negotiated, so every reserved bit must be 0.
  if (unsigned rsv = b0 & 0x70; rsv != 0) return Fail(ReservedBitsReason(rsv));

  switch (opcode_) {
    case 0x8:
    case 0x9:
    case 0xA:
      // RFC 6455 5.5: control frames are short and never fragmented.
      if (len7 > kMaxControlPayload) return Fail("control frame length > 125");
      if (!fin_) return Fail("control frame not final");
      break;
    case 0x1:
    case 0x2:
      // RFC 6455 5.4: fragments of one message are not interleaved with another message.
      if (fragmented_) return Fail("message start before final message frame");
      fragmented_ = !fin_;
      messageType_ = static_cast<MessageType>(opcode_);
      messageLen_ = 0;
      break;
    case 0x0:
      if (!fragmented_) return Fail("continuation after final message frame");
      fragmented_ = !fin_;
      break;
    default: return Fail(UnknownOpcodeReason(opcode_));
  }

  if (len7 == 126) {
    Expect(State::Length, 2);
    return Event::NeedMore;
  }
  if (len7 == 127) {
    Expect(State::Length, 8);
    return Event::NeedMore;
  }
  remaining_ = len7;
  // state_ is still Head here, which tells CheckLength that remaining_ is already set and scratch_
  // holds no length.
  return CheckLength();
}

FrameParser::Event FrameParser::CheckLength() {
  if (state_ == State::Length) {
    remaining_ = 0;
    // Big-endian: 01 2C gives 1 * 256 + 44 = 300. need_ is the 2 or 8 set by CheckHead, so this
    // must run before Expect changes it.
    for (std::uint8_t i = 0; i < need_; ++i) remaining_ = (remaining_ << 8) | scratch_[i];
  }
  // RFC 6455 5.3: every frame from a client is masked.
  if (!masked_) return Fail("incorrect mask flag");
  Expect(State::Mask, 4);
  return Event::NeedMore;
}

FrameParser::Event FrameParser::StartPayload() {
  maskPos_ = 0;
  if (IsData()) {
    // Written as a subtraction because the sum of two 64-bit lengths could wrap; the first test
    // keeps the subtraction from going below zero. With limit 1000 and 600 bytes announced so far,
    // a fragment of 500 exceeds the remaining 400 and fails before its payload is taken.
    if (readLimit_ != 0 && (messageLen_ > readLimit_ || remaining_ > readLimit_ - messageLen_)) {
      return Fail(kReadLimitReason, closecode::MessageTooBig);
    }
    messageLen_ += remaining_;
    if (remaining_ != 0) {
      state_ = State::Payload;
      return Event::NeedMore;
    }
    if (fin_) {
      Expect(State::Head, 2);
      return Event::MessageEnd;
    }
    // An empty fragment that is not final reports nothing; parsing goes on with the next head.
    Expect(State::Head, 2);
    return Event::NeedMore;
  }
  controlLen_ = 0;
  if (remaining_ != 0) {
    // Full size whatever this frame's length, so a store not yet released serves later control
    // frames too. It starts uninitialised; controlLen_ bounds the readable part.
    if (!control_) control_ = std::make_unique_for_overwrite<char[]>(kMaxControlPayload);
    state_ = State::Payload;
    return Event::NeedMore;
  }
  return FinishControl();
}

FrameParser::Event FrameParser::FinishControl() {
  // Done first so that every normal event leaves the parser at the next head; Fail below overrides
  // it.
  Expect(State::Head, 2);
  switch (opcode_) {
    case 0x9: return Event::Ping;
    case 0xA: return Event::Pong;
    default: break;
  }
  // RFC 6455 5.5.1: an optional 2-byte code, then an optional UTF-8 reason.
  if (controlLen_ < 2) {
    closeCode_ = closecode::NoStatus;
    return Event::Close;
  }
  // The casts to unsigned come first because char may be signed, and E8 would otherwise spread its
  // sign bit over the high byte. 03 E8 gives 1000.
  closeCode_ = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) | static_cast<std::uint8_t>(control_[1]));
  if (!IsValidReceivedCloseCode(closeCode_)) return Fail("invalid close code");
  if (!ValidUtf8(closeReason())) return Fail("invalid utf8 payload in close frame");
  return Event::Close;
}

}  // namespace platform::websocket
