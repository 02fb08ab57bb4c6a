/*
 * Turns texts and numbers into JSON tokens at the end of a caller's string. The Put functions
 * write into a Sink, which gathers small pieces in its own block, and the Append functions set one
 * up on the stack and rely on its destructor to flush what is still buffered. Plain ASCII texts
 * skip the Sink altogether.
 */
#include "platform/json/Writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/json/Sink.hpp"
#include "platform/json/Text.hpp"
#include "platform/text/Hex.hpp"

namespace platform::json {

namespace detail {

// Bytes from `run` up to `p` are checked but not yet written. A valid multi-byte sequence moves
// only `p`, so it joins the run and is copied with it; an escape first flushes the run and then
// restarts it behind the escaped bytes.
void PutString(Sink& out, std::string_view text) {
  using namespace detail;
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const begin = p;
  const Byte* const end = p + text.size();
  const Byte* run = p;  // bytes written as they are
  auto flush = [&](const Byte* upTo) { out.Put(reinterpret_cast<const char*>(run), upTo - run); };
  out.Put('"');
  for (;;) {
    const Byte* q = FindStringSpecial<true, true>(begin, p, end);
    if (q == end) break;
    const Byte c = *q;
    if (c >= 0x80) {
      // A length of 0 means no valid sequence starts here. Only this one byte is replaced, and the
      // scan goes on at the next.
      const std::size_t n = text::Utf8SequenceLength(q, end);
      // U+2028 and U+2029 end lines in JavaScript source.
      const bool lineSeparator = n == 3 && q[0] == 0xE2 && q[1] == 0x80 && (q[2] == 0xA8 || q[2] == 0xA9);
      if (n != 0 && !lineSeparator) {
        p = q + n;
        continue;
      }
      flush(q);
      if (lineSeparator) {
        out.Put(q[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p = q + 3;
      } else {
        out.Put("\\ufffd", 6);
        p = q + 1;
      }
      run = p;
      continue;
    }
    flush(q);
    switch (c) {
      case '"': out.Put("\\\"", 2); break;
      case '\\': out.Put("\\\\", 2); break;
      case '\n': out.Put("\\n", 2); break;
      case '\r': out.Put("\\r", 2); break;
      case '\t': out.Put("\\t", 2); break;
      default: {  // the other control characters, and < > & so that the text is safe inside HTML
        char escape[6] = {'\\', 'u', '0', '0'};
        platform::text::PutHexLower(escape + 4, c);
        out.Put(escape, 6);
      }
    }
    p = q + 1;
    run = p;
  }
  flush(end);
  out.Put('"');
}

void PutInteger(Sink& out, std::int64_t number) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char* at = out.Room(24);
  out.Advance(std::to_chars(at, at + 24, number).ptr - at);
}

void PutNumber(Sink& out, double number) {
  if (!std::isfinite(number)) {
    out.Put("null", 4);
    return;
  }
  // Integers below 2^53 are exact, and their shortest form is all their digits.
  if (std::fabs(number) < 9007199254740992.0 && number == std::trunc(number)) {
    // The cast to an integer would lose the sign of a negative zero.
    if (number == 0 && std::signbit(number)) {
      out.Put("-0", 2);
    } else {
      PutInteger(out, static_cast<std::int64_t>(number));
    }
    return;
  }
  // The shortest round-trip digits come from the scientific form "-d.ddde+xx"; they are then laid
  // out by the rules above.
  char buffer[32];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
  const char* p = buffer;
  const bool negative = *p == '-';
  if (negative) ++p;
  // 1234.5 arrives as "1.2345e+03" and leaves digits 12345, count 5 and exponent 3.
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;
  const bool negativeExponent = *p == '-';
  // The sign is skipped by hand because from_chars accepts no plus.
  ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);
  if (negativeExponent) exponent = -exponent;

  // At most 1 + 22 + 17 bytes in plain form ("-0.00000ddd", "-ddd000") and 1 + 18 + 5 in exponent form.
  char* const start = out.Room(48);
  // `w` points into the Sink's block, so nothing else may be put there until Advance counts these
  // bytes.
  char* w = start;
  if (negative) *w++ = '-';
  const double magnitude = std::fabs(number);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent < 0) {
      *w++ = '0';
      *w++ = '.';
      // 0.00015 has digits 15 and exponent -4, so three zeros follow the point.
      for (int i = -exponent - 1; i > 0; --i) *w++ = '0';
      w = std::copy(digits, digits + count, w);
    } else if (count <= exponent + 1) {
      w = std::copy(digits, digits + count, w);
      // 1e20 has one digit and exponent 20, so twenty zeros are added.
      for (int i = exponent + 1 - count; i > 0; --i) *w++ = '0';
    } else {
      w = std::copy(digits, digits + exponent + 1, w);
      *w++ = '.';
      w = std::copy(digits + exponent + 1, digits + count, w);
    }
  } else {
    *w++ = digits[0];
    if (count > 1) {
      *w++ = '.';
      w = std::copy(digits + 1, digits + count, w);
    }
    *w++ = 'e';
    *w++ = negativeExponent ? '-' : '+';
    // Reading the exponent as an integer dropped its padding: 1e-07 is written 1e-7.
    w = std::to_chars(w, w + 8, negativeExponent ? -exponent : exponent).ptr;
  }
  out.Advance(w - start);
}

}  // namespace detail

using namespace detail;

void AppendString(std::string& out, std::string_view text) {
  // ASCII with nothing to escape (most keys and names) is itself, between quotes.
  const auto* begin = reinterpret_cast<const detail::Byte*>(text.data());
  const auto* end = begin + text.size();
  if (detail::FindStringSpecial<true, true>(begin, begin, end) == end) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return;
  }
  Sink sink(out);
  PutString(sink, text);
}

bool detail::AppendStringWithin(std::string& out, std::string_view text, std::size_t limit) {
  // A byte grows to at most six, plus two quotes. With 80 bytes left, texts up to 78 / 6 = 13
  // bytes pass. The first test also keeps the subtraction in the second from wrapping.
  if (text.size() + 2 <= limit - std::min(limit, out.size()) && text.size() <= (limit - out.size() - 2) / 6) {
    AppendString(out, text);  // fits whatever its escapes
    return true;
  }
  Sink sink(out, limit);
  PutString(sink, text);
  // over() flushes first, so the last block counts too.
  return !sink.over();
}

void AppendNumber(std::string& out, double number) {
  Sink sink(out);
  PutNumber(sink, number);
}

void AppendInteger(std::string& out, std::int64_t number) {
  Sink sink(out);
  PutInteger(sink, number);
}

}  // namespace platform::json
