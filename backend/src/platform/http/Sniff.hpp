#pragma once
// Content type detection from the first bytes of a body, after the WHATWG MIME Sniffing Standard
// ("identifying a resource with an unknown MIME type", with
// scriptable types allowed).
#include <cstddef>
#include <string_view>

namespace platform::http {

// At most this many leading bytes decide.
inline constexpr std::size_t kSniffLen = 512;

// The detected type; "application/octet-stream" when no rule matches, and
// "text/plain; charset=utf-8" for data without binary bytes.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http
