/*
 * Decodes a chunked body one byte at a time with a state machine, except for chunk data, which is
 * handed out in whole pieces. All progress lives in the object, so input may be split anywhere,
 * even between a CR and its LF. A chunk runs from Size, through Extension if there is one, to Data
 * and its line end, then back to Size; a size of zero leads to the trailer and Done instead. Feed
 * returns at each piece of data, and Skip repeats Feed to count data without keeping it.
 */
#include "platform/http/ChunkedBody.hpp"

#include <algorithm>

#include "platform/text/Ascii.hpp"
#include "platform/text/Hex.hpp"

namespace platform::http {

namespace {

// A chunk extension or a trailer field longer than this is refused rather than read forever.
constexpr std::size_t kMaxLine = 64 * 1024;
// A size above this takes no further digit within 63 bits.
constexpr std::uint64_t kMaxBeforeDigit = INT64_MAX >> 4;

}  // namespace

const ChunkedRules kRequestChunks{
    .lenient = false,
    .badSize = "malformed chunk size",
    .sizeTooLarge = "chunk size too large",
    .sizeLineEnd = "chunk line not ended by CRLF",
    .bareLfInLine = "bare LF in chunk line",
    .extensionTooLong = "chunk extension too long",
    .dataEnd = "chunk data not followed by CRLF",
    .bareLfInTrailer = "bare LF in trailer",
    .trailerTooLong = "trailer field too long",
    .trailerLineEnd = "trailer line not ended by CRLF",
    .bodyEnd = "chunked body not ended by CRLF",
};

// The state is final: later Feed calls return Bad without taking a byte, and error() keeps the
// first reason. Only the pointer is stored, so the text must outlive the reader.
ChunkedBody::Status ChunkedBody::Fail(const char* why) noexcept {
  state_ = State::Failed;
  error_ = why;
  return Status::Bad;
}

void ChunkedBody::EndSizeLine() noexcept {
  // left_ needs no reset for the next chunk, because Data is left only once it has counted down to
  // zero.
  digits_ = 0;
  state_ = left_ == 0 ? State::TrailerStart : State::Data;
}

ChunkedBody::Status ChunkedBody::Feed(std::string_view bytes, std::size_t& used, std::string_view& data) noexcept {
  used = 0;
  data = {};
  if (state_ == State::Done) return Status::Done;
  if (state_ == State::Failed) return Status::Bad;
  const ChunkedRules& rules = *rules_;
  for (;;) {
    if (used == bytes.size()) return Status::NeedMore;
    if (state_ == State::Data) {
      // Both operands are at least 1 here: Data is entered only with a nonzero size, and the check
      // above found bytes left. A Data result is therefore never empty. With 10 bytes due and 4 at
      // hand, 4 go out and left_ becomes 6.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - used));
      data = bytes.substr(used, n);
      used += n;
      left_ -= n;
      if (left_ == 0) state_ = State::DataCr;
      return Status::Data;
    }
    const char c = bytes[used++];
    switch (state_) {
      case State::Size: {
        // chunk-size = 1*HEXDIG
        const int d = text::HexValue(c);
        if (d >= 0) {
          // Tested before the digit is added: a left_ of at most INT64_MAX >> 4, times 16 plus 15,
          // still fits 63 bits. "1A" goes from 1 to 1 * 16 + 10 = 26.
          if (digits_ == rules.maxDigits || left_ > kMaxBeforeDigit) return Fail(rules.sizeTooLarge);
          ++digits_;
          left_ = left_ * 16 + static_cast<std::uint64_t>(d);
          break;
        }
        // At least one digit must come before anything that ends the size, so an empty line is not
        // read as size zero, which would end the body.
        if (digits_ == 0) return Fail(rules.badSize);
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          if (!rules.lenient) return Fail(rules.badSize);
          EndSizeLine();
        } else if (c == ';' || text::IsBlank(c) || rules.lenient) {
          state_ = State::Extension;
          lineBytes_ = 0;
        } else {
          return Fail(rules.badSize);
        }
        break;
      }
      case State::Extension:
        // chunk-ext is dropped unread.
        if (c == '\n') {
          if (!rules.lenient) return Fail(rules.bareLfInLine);
          EndSizeLine();
        } else if (c == '\r' && !rules.lenient) {
          // In lenient mode a CR falls through to the byte count below, and the line ends at its
          // LF.
          state_ = State::SizeLf;
        } else if (++lineBytes_ > kMaxLine) {
          return Fail(rules.extensionTooLong);
        }
        break;
      case State::SizeLf:
        if (c != '\n') return Fail(rules.sizeLineEnd);
        EndSizeLine();
        break;
      case State::DataCr:
        if (c == '\r') {
          state_ = State::DataLf;
        } else if (c == '\n' && rules.lenient) {
          state_ = State::Size;
        } else {
          return Fail(rules.dataEnd);
        }
        break;
      case State::DataLf:
        if (c != '\n') return Fail(rules.dataEnd);
        state_ = State::Size;
        break;
      // Each trailer line comes back here, so a line end at this point is the empty line that ends
      // the body. After "0\r\n", a further "\r\n" passes through EndLf to Done.
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::EndLf;
        } else if (c == '\n') {
          if (!rules.lenient) return Fail(rules.bareLfInTrailer);
          state_ = State::Done;
          return Status::Done;
        } else {
          state_ = State::Trailer;
          // This byte already belongs to the field, so it counts towards the limit.
          lineBytes_ = 1;
        }
        break;
      case State::Trailer:
        if (c == '\n') {
          if (!rules.lenient) return Fail(rules.bareLfInTrailer);
          state_ = State::TrailerStart;
        } else if (c == '\r' && !rules.lenient) {
          state_ = State::TrailerLf;
        } else if (++lineBytes_ > kMaxLine) {
          return Fail(rules.trailerTooLong);
        }
        break;
      case State::TrailerLf:
        if (c != '\n') return Fail(rules.trailerLineEnd);
        state_ = State::TrailerStart;
        break;
      case State::EndLf:
        if (c != '\n') return Fail(rules.bodyEnd);
        state_ = State::Done;
        return Status::Done;
      case State::Data:
      case State::Done:
      case State::Failed: break;  // handled before a byte is taken
    }
  }
}

ChunkedBody::Status ChunkedBody::Skip(std::string_view bytes, std::size_t& used, std::uint64_t& data) noexcept {
  used = 0;
  data = 0;
  for (;;) {
    std::size_t more = 0;
    std::string_view piece;
    // Each call starts where the last one stopped. The loop ends because every Data result takes
    // at least one byte, and running out of bytes gives NeedMore.
    const Status s = Feed(bytes.substr(used), more, piece);
    used += more;
    data += piece.size();
    if (s != Status::Data) return s;
  }
}

}  // namespace platform::http
