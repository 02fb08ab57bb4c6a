#include "platform/http/HeadParser.hpp"

#include <algorithm>
#include <cstring>

#include "platform/http/Header.hpp"
#include "platform/http/HeaderValues.hpp"
#include "platform/text/Ascii.hpp"
#include "platform/text/Token.hpp"

namespace platform::http {

namespace {

// RFC 9110 section 5.5: field values are visible bytes, blanks and tabs, and obs-text.
bool IsFieldValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// RFC 9112 section 3.2: a request-target holds no blank and no control byte.
bool IsTargetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

}  // namespace

HeadParser::Status HeadParser::Fail(Status s, const char* why) {
  state_ = State::Finished;
  result_ = s;
  error_ = why;
  head_.fields = HeadBytes();  // a refused head holds nothing while its connection lingers
  return s;
}

HeadParser::Status HeadParser::Feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (state_ == State::Finished) return result_;
  HeadBytes& held = head_.fields;
  // Room for what this piece may add to the head at once; what is not used is given back when
  // the head is complete.
  held.Reserve(std::min(bytes.size(), limit_ - total_));
  while (used < bytes.size()) {
    const char* start = bytes.data() + used;
    const std::size_t avail = bytes.size() - used;
    const void* lf = std::memchr(start, '\n', avail);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    // The whole head counts against the limit, so a field may be as long as the head allows.
    if (take > limit_ - total_) {
      used += take;
      return Fail(Status::TooLarge, "request head too large");
    }
    if (!held.Append(std::string_view(start, take))) {
      used += take;
      return Fail(Status::TooLarge, "request heads over budget");
    }
    total_ += take;
    used += take;
    if (!lf) return Status::NeedMore;
    // The line runs from the end of the last field line kept to the LF just taken.
    std::string_view line = held.bytes().substr(held.fieldsEnd());
    line.remove_suffix(1);
    // RFC 9112 section 2.2: a bare LF ends no line here, and a CR stands nowhere but before LF.
    if (line.empty() || line.back() != '\r') return Fail(Status::BadRequest, "line not ended by CRLF");
    line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return Fail(Status::BadRequest, "bare CR");
    Status s = Line(line);
    if (s != Status::NeedMore) return s;
  }
  return Status::NeedMore;
}

HeadParser::Status HeadParser::Line(std::string_view line) {
  HeadBytes& held = head_.fields;
  if (state_ == State::RequestLine) {
    // RFC 9112 section 2.2: empty lines before the request line are ignored. The request line is
    // copied out, so only field lines are kept.
    Status s = line.empty() ? Status::NeedMore : RequestLineOf(line);
    held.Truncate(held.fieldsEnd());
    return s;
  }
  if (line.empty()) {
    held.Truncate(held.fieldsEnd());
    state_ = State::Finished;
    result_ = Framing();
    if (result_ == Status::Done) held.Finish();
    return result_;
  }
  return Field(line);
}

// request-line = method SP request-target SP HTTP-version (RFC 9112 section 3)
HeadParser::Status HeadParser::RequestLineOf(std::string_view line) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Fail(Status::BadRequest, "malformed request line");
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fail(Status::BadRequest, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!text::IsToken(method)) return Fail(Status::BadRequest, "malformed method");
  if (target.empty()) return Fail(Status::BadRequest, "malformed request target");
  for (unsigned char c : target) {
    if (!IsTargetByte(c)) return Fail(Status::BadRequest, "malformed request target");
  }
  // HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3)
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return Fail(Status::BadRequest, "malformed HTTP version");
  }
  head_.method = method;
  head_.target = target;
  head_.versionMajor = static_cast<unsigned>(version[5] - '0');
  head_.versionMinor = static_cast<unsigned>(version[7] - '0');
  state_ = State::Fields;
  return Status::NeedMore;
}

// field-line = field-name ":" OWS field-value OWS (RFC 9112 section 5)
HeadParser::Status HeadParser::Field(std::string_view line) {
  // RFC 9112 section 5.2: obsolete line folding is refused.
  if (text::IsBlank(line.front())) return Fail(Status::BadRequest, "obsolete line folding");
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Fail(Status::BadRequest, "field line without a colon");
  std::string_view name = line.substr(0, colon);
  // RFC 9112 section 5.1: no white space between the name and the colon.
  if (!text::IsToken(name)) return Fail(Status::BadRequest, "malformed field name");
  std::string_view value = text::TrimBlanks(line.substr(colon + 1));
  if (!IsFieldValue(value)) return Fail(Status::BadRequest, "malformed field value");
  if (!head_.fields.AddField()) return Fail(Status::TooLarge, "request heads over budget");
  return Status::NeedMore;
}

HeadParser::Status HeadParser::Framing() {
  bool hasLength = false;
  bool hasCoding = false;
  ConnectionTokens tokens;
  std::uint64_t length = 0;
  // The transfer codings: how many, whether the last is chunked, whether an earlier one is.
  std::size_t codings = 0;
  bool lastChunked = false;
  bool earlierChunked = false;
  const char* bad = nullptr;
  head_.fields.ForEach([&](std::size_t, std::string_view line) {
    if (HeadBytes::NameIs(line, "Content-Length")) {
      const std::optional<std::uint64_t> read = ContentLengthValue(HeadBytes::ValueOf(line));
      if (!read) {
        bad = "malformed Content-Length";
        return false;
      }
      const std::uint64_t n = *read;
      // RFC 9110 section 8.6: repeated lengths must agree.
      if (hasLength && n != length) {
        bad = "differing Content-Lengths";
        return false;
      }
      hasLength = true;
      length = n;
    } else if (HeadBytes::NameIs(line, "Transfer-Encoding")) {
      hasCoding = true;
      text::ForEachListElement(HeadBytes::ValueOf(line), [&](std::string_view c) {
        earlierChunked = earlierChunked || lastChunked;
        lastChunked = text::EqualFold(c, "chunked");
        ++codings;
      });
    } else if (HeadBytes::NameIs(line, "Connection")) {
      // Only well-formed tokens count; any other element is left to the handlers.
      ReadConnectionTokens(HeadBytes::ValueOf(line), tokens);
    }
    return true;
  });
  if (bad) return Fail(Status::BadRequest, bad);
  if (hasCoding) {
    // RFC 9112 section 6.3: a length beside a transfer coding is a smuggling attempt.
    if (hasLength) return Fail(Status::BadRequest, "Content-Length with Transfer-Encoding");
    // RFC 9112 sections 6.1 and 6.3: chunked is applied once and last, else the length is unknowable.
    if (!lastChunked || earlierChunked) return Fail(Status::BadRequest, "chunked is not the final transfer coding");
    // RFC 9112 section 6.1: a coding the server does not understand gets 501.
    if (codings != 1) return Fail(Status::NotImplemented, "unsupported transfer coding");
    head_.body = RequestHead::Body::Chunked;
  } else if (hasLength && length > 0) {
    head_.body = RequestHead::Body::Length;
    head_.contentLength = length;
  }
  if (head_.versionMajor == 1 && head_.versionMinor == 0) {
    // RFC 9112 section 6.1: an HTTP/1.0 message with a transfer coding has faulty framing; the
    // connection closes after it.
    head_.keepAlive = tokens.keepAlive && !tokens.close && !hasCoding;
  } else {
    head_.keepAlive = !tokens.close;
  }
  return Status::Done;
}

}  // namespace platform::http
