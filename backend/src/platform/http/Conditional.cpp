#include "platform/http/Conditional.hpp"

#include "platform/http/DateCache.hpp"
#include "platform/text/Ascii.hpp"
#include "platform/text/HttpDate.hpp"

namespace platform::http {
namespace {

constexpr std::int64_t kZeroTimeSec = -62135596800;  // 0001-01-01T00:00:00Z

bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

std::string_view StripWeak(std::string_view s) { return s.starts_with("W/") ? s.substr(2) : s; }

bool WeakMatch(std::string_view a, std::string_view b) { return StripWeak(a) == StripWeak(b); }

// Whether a list of entity tags ("*" or tags separated by commas) holds "*" or a tag that matches
// `current`. Reading stops at the first thing that is not a tag.
bool ListMatches(std::string_view list, std::string_view current, bool (*match)(std::string_view, std::string_view)) {
  while (true) {
    list = text::TrimFieldSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [etag, rest] = ScanETag(list);
    if (etag.empty()) return false;
    if (match(etag, current)) return true;
    list = rest;
  }
}

}  // namespace

bool IsZeroTime(ModTime t) { return t.nsec == 0 && (t.sec == 0 || t.sec == kZeroTimeSec); }

void SetLastModified(ResponseWriter& w, ModTime t) {
  if (!IsZeroTime(t)) w.header().Set("Last-Modified", std::string(CachedHttpDate(t.sec)));
}

std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = text::TrimFieldSpace(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  // RFC 7232 section 2.3: etagc = %x21 / %x23-7E / obs-text
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

Cond CheckIfMatch(const Header& request, const Header& response) {
  std::string_view im = request.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  // RFC 7232 section 3.1: If-Match uses the strong comparison.
  return ListMatches(im, response.Get("Etag"), StrongMatch) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Header& request, ModTime modtime) {
  std::string_view ius = request.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = text::ParseHttpDate(ius);
  if (!t) return Cond::kNone;
  // Last-Modified carries whole seconds: compare whole seconds.
  return modtime.sec <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Header& request, const Header& response) {
  std::string_view inm = request.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // RFC 7232 section 3.2: If-None-Match uses the weak comparison.
  return ListMatches(inm, response.Get("Etag"), WeakMatch) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(std::string_view method, const Header& request, ModTime modtime) {
  // RFC 7232 section 3.3: only GET and HEAD.
  if (method != "GET" && method != "HEAD") return Cond::kNone;
  std::string_view ims = request.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = text::ParseHttpDate(ims);
  if (!t) return Cond::kNone;
  return modtime.sec <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(std::string_view method, const Header& request, const Header& response, ModTime modtime) {
  if (method != "GET" && method != "HEAD") return Cond::kNone;
  std::string_view ir = request.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [etag, rest] = ScanETag(ir);
  if (!etag.empty()) {
    // RFC 7233 section 3.2: a strong comparison.
    return StrongMatch(etag, response.Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  // Otherwise a date, which must equal the modification time.
  if (modtime.sec == kZeroTimeSec && modtime.nsec == 0) return Cond::kFalse;
  auto t = text::ParseHttpDate(ir);
  if (!t) return Cond::kFalse;
  return *t == modtime.sec ? Cond::kTrue : Cond::kFalse;
}

PreconditionResult EvaluatePreconditions(std::string_view method, const Header& request, const Header& response,
                                         ModTime modtime) {
  // RFC 7232 section 6, steps 1 and 2.
  Cond ch = CheckIfMatch(request, response);
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(request, modtime);
  if (ch == Cond::kFalse) return {Precondition::kFailed, {}};
  // Steps 3 and 4.
  switch (CheckIfNoneMatch(request, response)) {
    case Cond::kFalse:
      if (method == "GET" || method == "HEAD") return {Precondition::kNotModified, {}};
      return {Precondition::kFailed, {}};
    case Cond::kNone:
      if (CheckIfModifiedSince(method, request, modtime) == Cond::kFalse) return {Precondition::kNotModified, {}};
      break;
    case Cond::kTrue: break;
  }
  // Step 5: If-Range decides whether the Range header stays in force.
  std::string_view range = request.Get("Range");
  if (!range.empty() && CheckIfRange(method, request, response, modtime) == Cond::kFalse) range = {};
  return {Precondition::kProceed, range};
}

void WriteNotModified(ResponseWriter& w) {
  // RFC 7232 section 4.1: no representation metadata beyond what guides caches.
  auto& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

}  // namespace platform::http
