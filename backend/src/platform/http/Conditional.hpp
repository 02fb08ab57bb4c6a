#pragma once
// The conditional requests of RFC 7232: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range, evaluated in the order of its section 6.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/Header.hpp"
#include "platform/http/ResponseWriter.hpp"

namespace platform::http {

// A modification time: seconds since the Unix epoch and nanoseconds (0 <= nsec < 1e9).
struct ModTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

// A time that says nothing: the Unix epoch itself, or the zero time (year 1).
bool IsZeroTime(ModTime t);

// Sets Last-Modified unless the time says nothing.
void SetLastModified(ResponseWriter& w, ModTime t);

// The first entity tag at the start of `s` (leading blanks skipped), "W/" prefix included, and the
// text after it; both empty when `s` does not start with a valid tag.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s);

enum class Cond { kNone, kTrue, kFalse };

// Each check reads the request's field and the entity tag that the response already carries
// (the handler makes none of its own).
Cond CheckIfMatch(const Header& request, const Header& response);
Cond CheckIfUnmodifiedSince(const Header& request, ModTime modtime);
Cond CheckIfNoneMatch(const Header& request, const Header& response);
Cond CheckIfModifiedSince(std::string_view method, const Header& request, ModTime modtime);
Cond CheckIfRange(std::string_view method, const Header& request, const Header& response, ModTime modtime);

enum class Precondition {
  kProceed,      // serve; `range` holds the Range header still in force ("" for none)
  kNotModified,  // 304
  kFailed,       // 412
};

struct PreconditionResult {
  Precondition outcome = Precondition::kProceed;
  std::string_view range;
};

PreconditionResult EvaluatePreconditions(std::string_view method, const Header& request, const Header& response,
                                         ModTime modtime);

// A 304 answer: the fields that describe a body go; Last-Modified goes too when an ETag is set.
void WriteNotModified(ResponseWriter& w);

}  // namespace platform::http
