#include "platform/http/HeadParser.hpp"

#include <cstring>

#include "platform/http/Header.hpp"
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

// Digits only, fitting in 63 bits.
bool ParseLength(std::string_view v, std::uint64_t& out) {
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    if (n > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n;
  return true;
}

}  // namespace

HeadParser::Status HeadParser::Fail(Status s, const char* why) {
  state_ = State::Finished;
  result_ = s;
  error_ = why;
  line_.clear();
  line_.shrink_to_fit();
  return s;
}

HeadParser::Status HeadParser::Feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (state_ == State::Finished) return result_;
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
    total_ += take;
    used += take;
    if (!lf) {
      line_.append(start, take);
      return Status::NeedMore;
    }
    std::string_view line(start, take - 1);
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    // RFC 9112 section 2.2: a bare LF ends no line here, and a CR stands nowhere but before LF.
    if (line.empty() || line.back() != '\r') return Fail(Status::BadRequest, "line not ended by CRLF");
    line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return Fail(Status::BadRequest, "bare CR");
    Status s = Line(line);
    line_.clear();
    if (s != Status::NeedMore) return s;
  }
  return Status::NeedMore;
}

HeadParser::Status HeadParser::Line(std::string_view line) {
  if (state_ == State::RequestLine) {
    // RFC 9112 section 2.2: empty lines before the request line are ignored.
    if (line.empty()) return Status::NeedMore;
    return RequestLineOf(line);
  }
  if (line.empty()) {
    state_ = State::Finished;
    result_ = Framing();
    if (result_ == Status::Done) {
      line_.clear();
      line_.shrink_to_fit();
    }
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
  head_.fields.emplace_back(std::string(name), std::string(value));
  return Status::NeedMore;
}

HeadParser::Status HeadParser::Framing() {
  bool hasLength = false;
  bool hasCoding = false;
  bool closeToken = false;
  bool keepAliveToken = false;
  std::uint64_t length = 0;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : head_.fields) {
    if (text::EqualFold(name, "Content-Length")) {
      std::uint64_t n = 0;
      if (!ParseLength(value, n)) return Fail(Status::BadRequest, "malformed Content-Length");
      // RFC 9110 section 8.6: repeated lengths must agree.
      if (hasLength && n != length) return Fail(Status::BadRequest, "differing Content-Lengths");
      hasLength = true;
      length = n;
    } else if (text::EqualFold(name, "Transfer-Encoding")) {
      hasCoding = true;
      text::ForEachListElement(value, [&](std::string_view c) { codings.push_back(c); });
    } else if (text::EqualFold(name, "Connection")) {
      // Only well-formed tokens count; any other element is left to the handlers.
      text::ForEachListElement(value, [&](std::string_view t) {
        if (text::EqualFold(t, "close")) closeToken = true;
        if (text::EqualFold(t, "keep-alive")) keepAliveToken = true;
      });
    }
  }
  if (hasCoding) {
    // RFC 9112 section 6.3: a length beside a transfer coding is a smuggling attempt.
    if (hasLength) return Fail(Status::BadRequest, "Content-Length with Transfer-Encoding");
    // RFC 9112 sections 6.1 and 6.3: chunked is applied once and last, else the length is unknowable.
    bool chunkedLast = !codings.empty() && text::EqualFold(codings.back(), "chunked");
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
      chunkedLast = chunkedLast && !text::EqualFold(codings[i], "chunked");
    if (!chunkedLast) return Fail(Status::BadRequest, "chunked is not the final transfer coding");
    // RFC 9112 section 6.1: a coding the server does not understand gets 501.
    if (codings.size() != 1) return Fail(Status::NotImplemented, "unsupported transfer coding");
    head_.body = RequestHead::Body::Chunked;
  } else if (hasLength && length > 0) {
    head_.body = RequestHead::Body::Length;
    head_.contentLength = length;
  }
  if (head_.versionMajor == 1 && head_.versionMinor == 0) {
    // RFC 9112 section 6.1: an HTTP/1.0 message with a transfer coding has faulty framing; the
    // connection closes after it.
    head_.keepAlive = keepAliveToken && !closeToken && !hasCoding;
  } else {
    head_.keepAlive = !closeToken;
  }
  return Status::Done;
}

}  // namespace platform::http
