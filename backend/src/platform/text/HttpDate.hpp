#pragma once
// HTTP dates (RFC 7231 section 7.1.1.1).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// IMF-fixdate, always in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::int64_t unixSec);

// Reads the three forms a recipient must accept (IMF-fixdate, RFC 850, asctime) and returns whole
// seconds since the epoch (a fraction of a second, when given, is dropped).
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace platform::text
