#pragma once
// The values of the header fields that decide a message's framing and its connection's reuse, read
// the same way by the server's request parser (HeadParser) and the client's answer parser
// (ResponseParser). Pure: the value in (without the blanks around it), the verdict out.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/text/Ascii.hpp"
#include "platform/text/Token.hpp"

namespace platform::http {

// Content-Length (RFC 9110 section 8.6): one or more digits, at most maxDigits of them, the number
// within 63 bits; nothing for any other value.
inline std::optional<std::uint64_t> ContentLengthValue(
    std::string_view value, std::size_t maxDigits = std::numeric_limits<std::size_t>::max()) {
  if (value.empty() || value.size() > maxDigits) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t n = 0;
  for (char c : value) {
    if (!text::IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The tokens of Connection fields that decide whether the connection carries another message.
struct ConnectionTokens {
  bool close = false;
  bool keepAlive = false;
};

// Adds the "close" and "keep-alive" tokens (in any case) of one Connection field's value to
// `seen`; other elements are left alone, empty ones skipped (RFC 9110 sections 5.6.1 and 7.6.1).
inline void ReadConnectionTokens(std::string_view value, ConnectionTokens& seen) {
  text::ForEachListElement(value, [&seen](std::string_view e) {
    // Most peers send the tokens as written here: one comparison.
    if (e == "close" || text::EqualFold(e, "close")) seen.close = true;
    if (e == "keep-alive" || text::EqualFold(e, "keep-alive")) seen.keepAlive = true;
  });
}

}  // namespace platform::http
