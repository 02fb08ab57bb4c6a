#include "platform/httpclient/ResponseParser.hpp"

#include <algorithm>
#include <cstring>

#include "platform/http/HeaderValues.hpp"
#include "platform/text/Ascii.hpp"
#include "platform/text/Token.hpp"

namespace platform::httpclient {

namespace {

// Chunked answers are read as libcurl reads them: lone LFs end lines, anything after the size is an
// extension; the failures libcurl names have its texts.
constexpr http::ChunkedRules kAnswerChunks{
    .lenient = true,
    .maxDigits = 15,
    .badSize = "Illegal or missing hexadecimal sequence in chunked-encoding",
    .sizeTooLarge = "chunk size too large",
    .sizeLineEnd = "chunk size line without line feed",
    .bareLfInLine = "",
    .extensionTooLong = "chunk extension too long",
    .dataEnd = "chunk data not followed by a line end",
    .bareLfInTrailer = "",
    .trailerTooLong = "trailer line too long",
    .trailerLineEnd = "",
    .bodyEnd = "chunked body not ended by an empty line",
};

// A field name or token compared without regard to case; most servers send them as written here.
bool MatchesFold(std::string_view name, std::string_view canonical) {
  return name == canonical || text::EqualFold(name, canonical);
}

// An answer's Content-Length has at most 18 digits (any such number fits in 63 bits).
constexpr std::size_t kLengthDigits = 18;

// The last element of a Transfer-Encoding list decides the framing (RFC 9112 section 6.3).
bool LastIsChunked(std::string_view list) {
  bool chunked = false;
  text::ForEachListElement(list, [&](std::string_view e) { chunked = text::EqualFold(e, "chunked"); });
  return chunked;
}

}  // namespace

void ResponseParser::Reset() noexcept {
  state_ = State::Head;
  received_ = false;
  headRead_ = false;
  headBuf_.clear();
  head_ = ResponseHead{};
  left_ = 0;
  error_ = "";
}

ResponseParser::Status ResponseParser::fail(const char* why) noexcept {
  state_ = State::Failed;
  error_ = why;
  return Status::Bad;
}

ResponseParser::Status ResponseParser::Feed(std::string_view bytes, std::size_t& used,
                                            std::string_view& data) noexcept {
  used = 0;
  data = {};
  if (!bytes.empty()) received_ = true;
  while (state_ == State::Head) {
    if (used == bytes.size()) return Status::NeedMore;
    if (headBuf_.empty()) {
      // Usually the whole head came in one read: read it where it lies, without copying it.
      std::size_t n = 0;
      const Status s = readHead(bytes.substr(used, std::min(bytes.size() - used, headLimit_)), n);
      if (n != 0) {
        used += n;
        if (s != Status::NeedMore) return s;  // Head or Bad; NeedMore: an interim head was skipped
        continue;
      }
    }
    // The head ends with an empty line; a bare LF ends a line as well as CRLF does.
    const char* from = bytes.data() + used;
    const auto* lf = static_cast<const char*>(std::memchr(from, '\n', bytes.size() - used));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - from) + 1 : bytes.size() - used;
    if (headBuf_.size() + take > headLimit_) {
      // Fails once the limit is passed, wherever the bytes were cut.
      used += headLimit_ - headBuf_.size();
      return fail("Too large response headers");
    }
    try {
      headBuf_.append(from, take);
    } catch (...) {
      return fail("out of memory");
    }
    used += take;
    if (!lf) return Status::NeedMore;
    // The line just completed: empty (or a lone CR) when the head is over.
    std::string_view all(headBuf_);
    std::size_t lineStart = all.rfind('\n', all.size() - 2);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    if (all.size() < 2) lineStart = 0;
    std::string_view line = all.substr(lineStart);
    if (line.size() == all.size()) {
      // The first line: a status line, or not an HTTP/1 answer at all.
      if (line.size() < 5 || line.compare(0, 5, "HTTP/") != 0) return fail("Received HTTP/0.9 when not allowed");
      continue;
    }
    if (line != "\n" && line != "\r\n") continue;
    std::size_t n = 0;
    Status s = readHead(headBuf_, n);
    if (s != Status::NeedMore) return s;  // Head or Bad; NeedMore: an interim head was skipped
  }
  switch (state_) {
    case State::Done: return Status::Done;
    case State::Failed: return Status::Bad;
    case State::Length: {
      if (left_ == 0) {
        state_ = State::Done;
        return Status::Done;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - used));
      if (n == 0) return Status::NeedMore;
      data = bytes.substr(used, n);
      used += n;
      left_ -= n;
      return Status::Data;
    }
    case State::UntilClose: {
      if (used == bytes.size()) return Status::NeedMore;
      data = bytes.substr(used);
      used = bytes.size();
      return Status::Data;
    }
    default: {
      std::size_t more = 0;
      const http::ChunkedBody::Status s = chunks_.Feed(bytes.substr(used), more, data);
      used += more;
      switch (s) {
        case http::ChunkedBody::Status::NeedMore: return Status::NeedMore;
        case http::ChunkedBody::Status::Data: return Status::Data;
        case http::ChunkedBody::Status::Done: state_ = State::Done; return Status::Done;
        case http::ChunkedBody::Status::Bad: break;
      }
      return fail(chunks_.error());
    }
  }
}

ResponseParser::Status ResponseParser::readHead(std::string_view bytes, std::size_t& length) noexcept {
  // Nothing is kept until the empty line is found: a head cut short leaves the parser as it was.
  length = 0;
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* lf = static_cast<const char*>(std::memchr(begin, '\n', bytes.size()));
  if (!lf || lf - begin + 1 < 5 || std::memcmp(begin, "HTTP/", 5) != 0) return Status::NeedMore;
  const std::string_view status = text::TrimTrailingFieldSpace({begin, static_cast<std::size_t>(lf - begin)});
  // "HTTP/1.x SSS reason": the reason may be missing (RFC 9112 section 4).
  const bool statusValid = status.size() >= 12 && status.compare(0, 7, "HTTP/1.") == 0 && text::IsDigit(status[7]) &&
                           status[8] == ' ' && text::IsDigit(status[9]) && text::IsDigit(status[10]) &&
                           text::IsDigit(status[11]) && (status.size() == 12 || status[12] == ' ');
  ResponseHead h;
  http::ConnectionTokens tokens;
  bool transferCoded = false;
  const char* failure = nullptr;  // the first field that fails the answer
  const char* next = lf + 1;
  for (;;) {
    lf = static_cast<const char*>(std::memchr(next, '\n', static_cast<std::size_t>(end - next)));
    if (!lf) return Status::NeedMore;
    std::string_view line(next, static_cast<std::size_t>(lf - next));
    next = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the empty line ends the head
    if (failure || !statusValid) continue;
    const std::size_t colon = line.find(':');
    // A line without a colon or a folded line is not a field.
    if (colon == std::string_view::npos || colon == 0 || text::IsBlank(line[0])) continue;
    const std::string_view name = line.substr(0, colon);
    try {
      // The names that matter have lengths of their own: one comparison per field.
      switch (name.size()) {
        case 14:
          if (!MatchesFold(name, "Content-Length")) break;
          if (auto n = http::ContentLengthValue(text::TrimBlanks(line.substr(colon + 1)), kLengthDigits)) {
            // RFC 9112 section 6.3: lengths that differ leave the message's end unknown.
            if (h.contentLength && *h.contentLength != *n) failure = "Invalid Content-Length value";
            h.contentLength = n;
          } else {
            failure = "Invalid Content-Length value";
          }
          break;
        case 17:
          if (!MatchesFold(name, "Transfer-Encoding")) break;
          transferCoded = true;
          h.chunked = LastIsChunked(text::TrimBlanks(line.substr(colon + 1)));
          break;
        case 10:
          if (!MatchesFold(name, "Connection")) break;
          http::ReadConnectionTokens(line.substr(colon + 1), tokens);
          break;
        case 8:
          if (!MatchesFold(name, "Location")) break;
          if (!h.location) h.location = std::string(text::TrimBlanks(line.substr(colon + 1)));
          break;
        case 16: {
          if (!MatchesFold(name, "Content-Encoding")) break;
          if (!h.contentEncoding.empty()) h.contentEncoding.append(", ");
          h.contentEncoding.append(text::TrimBlanks(line.substr(colon + 1)));
          break;
        }
        default: break;
      }
    } catch (...) {
      failure = "out of memory";
    }
  }
  length = static_cast<std::size_t>(next - begin);
  if (!statusValid) return fail("Invalid status line");
  if (failure) return fail(failure);
  h.minorVersion = status[7] - '0';
  h.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  // RFC 9110 section 15: a status code is a number from 100 to 599 (three digits, the first 1-5).
  if (h.status < 100) return fail("Invalid status line");
  h.keepAlive = h.minorVersion >= 1;
  headBuf_.clear();
  // An interim answer (RFC 9110 section 15.2) is followed by the real one.
  if (h.status < 200) return Status::NeedMore;
  if (tokens.keepAlive && h.minorVersion == 0) h.keepAlive = true;
  if (tokens.close) h.keepAlive = false;
  head_ = std::move(h);
  headRead_ = true;
  // RFC 9112 section 6.3: no body after 204 and 304; chunked coding wins over a length; a body
  // with neither runs to the connection's end.
  if (head_.status == 204 || head_.status == 304) {
    state_ = State::Done;
  } else if (head_.chunked) {
    state_ = State::Chunked;
    chunks_ = http::ChunkedBody(kAnswerChunks);
  } else if (transferCoded || !head_.contentLength) {
    state_ = State::UntilClose;
    head_.keepAlive = false;
  } else {
    state_ = State::Length;
    left_ = *head_.contentLength;
  }
  return Status::Head;
}

ResponseParser::Status ResponseParser::End() noexcept {
  switch (state_) {
    case State::UntilClose: state_ = State::Done; return Status::Done;
    case State::Done: return Status::Done;
    case State::Failed: return Status::Bad;
    case State::Head: return fail(received_ ? "connection closed in the answer's head" : "EOF");
    default: return fail("connection closed before the answer's end");
  }
}

}  // namespace platform::httpclient
