/*
 * Collects a handler's answer in memory and turns it into bytes for the connection. The write
 * methods queue body parts, either text or references to ranges of a shared file, and fix the
 * status at the first call. SerializeHead then produces the status line and fields, taking the
 * length from the queued parts, and BodyPieces hands those parts out one piece at a time, making
 * multipart heads only when their turn comes.
 */
#include "platform/http/ResponseWriter.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "platform/http/DateCache.hpp"

namespace platform::http {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void ResponseWriter::WriteHeader(int status) {
  // The first status wins; zero means none has been set, and later calls change nothing.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  // Sets 200 only if no status was chosen before. This happens even for an empty write, which
  // queues no part.
  WriteHeader(200);
  if (bytes.empty()) return;
  if (!body_.empty()) {
    // Consecutive text writes grow one part; text after a file range starts a new one, which keeps
    // the order of the body.
    if (auto* s = std::get_if<std::string>(&body_.back())) {
      s->append(bytes);
      return;
    }
  }
  body_.emplace_back(std::string(bytes));
}

void ResponseWriter::WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
  WriteHeader(200);
  if (length == 0) return;
  body_.emplace_back(FileRange{std::move(file), offset, length});
}

void ResponseWriter::WriteByteranges(std::shared_ptr<File> file, Byteranges parts) {
  WriteHeader(200);
  // The description is shared and const, so copying the body part does not copy the list of
  // ranges.
  body_.emplace_back(FileByteranges{std::move(file), std::make_shared<const Byteranges>(std::move(parts))});
}

std::uint64_t ResponseWriter::bodyLength() const {
  std::uint64_t n = 0;
  for (const auto& part : body_) {
    if (auto* s = std::get_if<std::string>(&part)) n += s->size();
    else if (auto* r = std::get_if<FileRange>(&part)) n += r->length;
    else n += static_cast<std::uint64_t>(std::get<FileByteranges>(part).parts->length());
  }
  return n;
}

// Returns false once all parts are handed out. A multipart part takes 2n + 1 calls for n ranges:
// even steps give heads, odd steps file ranges, and the last the closing delimiter. With two
// ranges, steps 0 to 4 are head 0, range 0, head 1, range 1, tail.
bool BodyPieces::Next(BodyPiece& piece) {
  while (part_ < parts_.size()) {
    const BodyPart& part = parts_[part_];
    if (auto* s = std::get_if<std::string>(&part)) {
      ++part_;
      piece = std::string_view(*s);
      return true;
    }
    if (auto* r = std::get_if<FileRange>(&part)) {
      ++part_;
      piece = *r;
      return true;
    }
    const auto& multi = std::get<FileByteranges>(part);
    const std::size_t n = multi.parts->count();
    const std::size_t step = step_++;
    // Text pieces of a multipart part point into this buffer, so each must be used up before the
    // next call.
    scratch_.clear();
    if (step == 2 * n) {
      multi.parts->AppendTail(scratch_);
      ++part_;
      // The next part may be multipart too and has to start again from its first head.
      step_ = 0;
      piece = std::string_view(scratch_);
    } else if (step % 2 == 0) {
      multi.parts->AppendHead(step / 2, scratch_);
      piece = std::string_view(scratch_);
    } else {
      const ByteRange& range = multi.parts->range(step / 2);
      piece = FileRange{multi.file, static_cast<std::uint64_t>(range.start), static_cast<std::uint64_t>(range.length)};
    }
    return true;
  }
  return false;
}

Hijacked ResponseWriter::Hijack() {
  if (!hijacker_ || hijacked_) throw std::logic_error("http: connection cannot be taken over");
  // Set before the call, so a second attempt is refused even if the hijacker throws.
  hijacked_ = true;
  return hijacker_();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Drops a Content-Length set for another body, so that SerializeHead counts this one. Call it
// before anything is written: an earlier status would stay, and the text would be appended to the
// body already queued.
void Error(ResponseWriter& w, std::string_view text, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string SerializeHead(const ResponseWriter& w, const AnswerFraming& framing) {
  const int status = w.status();
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ");
  head.append(std::to_string(status));
  head.push_back(' ');
  std::string_view text = StatusText(status);
  // A status without a known text still gets a reason phrase: 299 gives "299 status code 299".
  head.append(text.empty() ? "status code " + std::to_string(status) : std::string(text));
  head.append("\r\n");

  std::vector<const Header::Field*> fields;
  fields.reserve(w.header().Fields().size());
  for (const auto& f : w.header().Fields()) fields.push_back(&f);
  // Sorts pointers, leaving the writer's header untouched. The sort must be stable so that
  // repeated fields of one name keep their order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Header::Field* a, const Header::Field* b) { return a->first < b->first; });
  const bool allowed = BodyAllowed(status);
  for (const auto* f : fields) {
    // Answers that may not have a body lose framing fields even when the handler set them.
    if (!allowed && (f->first == "Content-Length" || f->first == "Transfer-Encoding")) continue;
    head.append(f->first);
    head.append(": ");
    // A value can never end the head early or start a field of its own.
    const std::size_t at = head.size();
    head.append(f->second);
    std::replace_if(
        head.begin() + static_cast<std::ptrdiff_t>(at), head.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    head.append("\r\n");
  }
  if (!w.header().Has("Date")) {
    head.append("Date: ");
    head.append(CachedHttpDate(std::time(nullptr)));
    head.append("\r\n");
  }
  const std::uint64_t length = w.bodyLength();
  // For HEAD with nothing queued, a length of 0 would misstate what GET returns, so the field is
  // left out. A handler's own Content-Length takes precedence over the counted one.
  if (allowed && !w.header().Has("Content-Length") && (!framing.isHead || length > 0)) {
    head.append("Content-Length: ");
    head.append(std::to_string(length));
    head.append("\r\n");
  }
  if (!w.header().Has("Connection")) {
    // HTTP/1.1 connections persist by default, so only closing needs saying; keep-alive is stated
    // only when the framing asks for it.
    if (framing.closeAfter && framing.versionMinor >= 1) head.append("Connection: close\r\n");
    else if (!framing.closeAfter && framing.keepAliveHeader10) head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace platform::http
