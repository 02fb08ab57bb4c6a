#pragma once
// HTTP dates for the moments an answer names over and over (now, a file's time, a cookie's expiry):
// text::HttpDate kept per loop (in its LoopState) for the last few seconds asked, so that most answers format no
// date at all.
#include <cstdint>
#include <string_view>

namespace platform::http {

// The IMF-fixdate of `unixSec`; valid until the next call on the same loop (and never across a wait).
std::string_view CachedHttpDate(std::int64_t unixSec);

}  // namespace platform::http
