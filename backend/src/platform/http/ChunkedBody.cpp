#include "platform/http/ChunkedBody.hpp"

#include <algorithm>

#include "platform/text/Ascii.hpp"
#include "platform/text/Hex.hpp"

namespace platform::http {

namespace {

// A chunk extension or a trailer field longer than this is refused rather than read forever.
constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

ChunkedBody::Status ChunkedBody::Fail(const char* why) {
  state_ = State::Failed;
  error_ = why;
  return Status::BadRequest;
}

ChunkedBody::Status ChunkedBody::Feed(std::string_view bytes, std::size_t& used, std::uint64_t& data) {
  used = 0;
  data = 0;
  if (state_ == State::Done) return Status::Done;
  if (state_ == State::Failed) return Status::BadRequest;
  while (used < bytes.size()) {
    if (state_ == State::Data) {
      std::uint64_t n = std::min<std::uint64_t>(left_, bytes.size() - used);
      used += static_cast<std::size_t>(n);
      data += n;
      left_ -= n;
      if (left_ == 0) state_ = State::DataCr;
      continue;
    }
    const char c = bytes[used++];
    switch (state_) {
      case State::Size: {
        // chunk-size = 1*HEXDIG; it must fit in 63 bits.
        int d = text::HexValue(c);
        if (d >= 0) {
          if (left_ > (INT64_MAX >> 4)) return Fail("chunk size too large");
          left_ = left_ * 16 + static_cast<std::uint64_t>(d);
          ++digits_;
          break;
        }
        if (digits_ == 0) return Fail("malformed chunk size");
        if (c == '\r') state_ = State::SizeLf;
        else if (c == ';' || text::IsBlank(c)) state_ = State::Extension, lineBytes_ = 0;
        else return Fail("malformed chunk size");
        break;
      }
      case State::Extension:
        // chunk-ext is dropped unread; a bare LF ends no line.
        if (c == '\r') state_ = State::SizeLf;
        else if (c == '\n') return Fail("bare LF in chunk line");
        else if (++lineBytes_ > kMaxLine) return Fail("chunk extension too long");
        break;
      case State::SizeLf:
        if (c != '\n') return Fail("chunk line not ended by CRLF");
        digits_ = 0;
        state_ = left_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::DataCr:
        if (c != '\r') return Fail("chunk data not followed by CRLF");
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return Fail("chunk data not followed by CRLF");
        state_ = State::Size;
        break;
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::EndLf;
          break;
        }
        if (c == '\n') return Fail("bare LF in trailer");
        state_ = State::Trailer;
        lineBytes_ = 1;
        break;
      case State::Trailer:
        if (c == '\r') state_ = State::TrailerLf;
        else if (c == '\n') return Fail("bare LF in trailer");
        else if (++lineBytes_ > kMaxLine) return Fail("trailer field too long");
        break;
      case State::TrailerLf:
        if (c != '\n') return Fail("trailer line not ended by CRLF");
        state_ = State::TrailerStart;
        break;
      case State::EndLf:
        if (c != '\n') return Fail("chunked body not ended by CRLF");
        state_ = State::Done;
        return Status::Done;
      default: break;
    }
  }
  return Status::NeedMore;
}

}  // namespace platform::http
