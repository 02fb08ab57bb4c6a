#pragma once
// The JSON grammar (RFC 8259) in one pass over the bytes, with its own stack of open objects and
// lists instead of recursion. Every read is this parser with a handler of its own, so that what one
// read accepts, every other accepts too. The parser is in a header so that each handler's calls are
// made inline in the loop.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.hpp"
#include "platform/json/Reader.hpp"
#include "platform/json/Text.hpp"
#include "platform/text/Hex.hpp"

namespace platform::json::detail {

// The parser reports what it reads to a handler:
//   Null(), Bool(b), Number(begin, end)
//   BeginString() -> std::string* to decode the string into, or nullptr to only check it; EndString()
//   BeginKey()    -> the same for a member's key; EndKey()
//   BeginObject(), EndObject(), BeginArray(), EndArray()
// and stops at the first error, which it returns.
// The kinds of the objects and lists still open, one bit each, held in place: a read allocates
// nothing for its nesting.
class OpenStack {
 public:
  std::size_t size() const { return depth_; }
  bool empty() const { return depth_ == 0; }
  void push_back(Byte opening) { object_[depth_++] = opening == '{'; }
  void pop_back() { --depth_; }
  Byte back() const { return object_[depth_ - 1] ? '{' : '['; }

 private:
  std::bitset<MaxDepth> object_;
  std::size_t depth_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(reinterpret_cast<const Byte*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  template <class Handler>
  platform::Error Run(Handler& handler);

 private:
  enum class Next { Value, Key, AfterValue };

  static bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }
  static int HexValue(Byte c) { return platform::text::HexValue(static_cast<char>(c)); }

  platform::Error Fail(const char* context) const;
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  platform::Error ParseString(std::string* out);
  void ReserveString(std::string& out, const Byte* from) const;
  // Made inline in ParseString, its one caller, whatever the compiler's weighing: a call per escape
  // costs checking a text with many escapes about 4% more instructions.
  [[gnu::always_inline]] platform::Error ParseEscape(std::string* out);
  platform::Error ParseHex4(std::uint32_t& value);
  platform::Error ParseLiteral(std::string_view word, const char* context);
  platform::Error ParseNumber();

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
};

template <class Handler>
platform::Error Parser::Run(Handler& handler) {
  OpenStack open;  // '{' or '[' for each object or list being read
  Next next = Next::Value;
  for (;;) {
    switch (next) {
      case Next::Value: {
        SkipSpace();
        if (p_ == end_) return Fail("");
        switch (*p_) {
          case '{':
          case '[': {
            // RFC 8259 section 9 lets a parser limit nesting.
            if (open.size() == MaxDepth) return "json: objects and lists nested deeper than 10000 levels";
            const Byte opening = *p_++;
            const bool object = opening == '{';
            object ? handler.BeginObject() : handler.BeginArray();
            open.push_back(opening);
            SkipSpace();
            if (p_ < end_ && *p_ == (object ? '}' : ']')) {
              ++p_;
              open.pop_back();
              object ? handler.EndObject() : handler.EndArray();
              next = Next::AfterValue;
            } else {
              next = object ? Next::Key : Next::Value;
            }
            continue;
          }
          case '"':
            ++p_;
            if (auto err = ParseString(handler.BeginString())) return err;
            handler.EndString();
            break;
          case 't':
            if (auto err = ParseLiteral("true", "in literal true")) return err;
            handler.Bool(true);
            break;
          case 'f':
            if (auto err = ParseLiteral("false", "in literal false")) return err;
            handler.Bool(false);
            break;
          case 'n':
            if (auto err = ParseLiteral("null", "in literal null")) return err;
            handler.Null();
            break;
          default: {
            const Byte* start = p_;
            if (auto err = ParseNumber()) return err;
            handler.Number(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_));
            break;
          }
        }
        next = Next::AfterValue;
        continue;
      }
      case Next::Key:
        if (p_ == end_ || *p_ != '"') return Fail("looking for beginning of object key string");
        ++p_;
        if (auto err = ParseString(handler.BeginKey())) return err;
        handler.EndKey();
        SkipSpace();
        if (p_ == end_ || *p_ != ':') return Fail("after object key");
        ++p_;
        next = Next::Value;
        continue;
      case Next::AfterValue:
        SkipSpace();
        if (open.empty()) {
          if (p_ != end_) return Fail("after top-level value");
          return std::nullopt;
        }
        if (p_ == end_) return Fail("");
        if (open.back() == '{') {
          if (*p_ == ',') {
            ++p_;
            SkipSpace();
            next = Next::Key;
          } else if (*p_ == '}') {
            ++p_;
            open.pop_back();
            handler.EndObject();
          } else {
            return Fail("after object key:value pair");
          }
        } else {
          if (*p_ == ',') {
            ++p_;
            next = Next::Value;
          } else if (*p_ == ']') {
            ++p_;
            open.pop_back();
            handler.EndArray();
          } else {
            return Fail("after array element");
          }
        }
        continue;
    }
  }
}

// p_ is just past the opening quote. With out null the string is only checked.
// A string that is decoded in pieces gets room for its raw length up front (which escapes only
// shorten), so that it does not grow piece by piece. `from` is where its bytes begin.
inline void Parser::ReserveString(std::string& out, const Byte* from) const {
  const Byte* p = p_;
  for (;;) {
    p = FindStringSpecial<false, false>(begin_, p, end_);
    if (p == end_ || *p != '\\') break;
    p = end_ - p > 2 ? p + 2 : end_;
  }
  out.reserve(static_cast<std::size_t>(p - from));
}

inline platform::Error Parser::ParseString(std::string* out) {
  const Byte* run = p_;  // bytes that go to out unchanged
  for (;;) {
    const Byte* q =
        out ? FindStringSpecial<false, true>(begin_, p_, end_) : FindStringSpecial<false, false>(begin_, p_, end_);
    p_ = q;
    if (p_ == end_) return Fail("");
    const Byte c = *p_;
    if (c == '"') {
      if (out) out->append(reinterpret_cast<const char*>(run), p_ - run);
      ++p_;
      return std::nullopt;
    }
    if (c == '\\') {
      if (out) {
        if (out->empty()) ReserveString(*out, run);
        out->append(reinterpret_cast<const char*>(run), p_ - run);
      }
      if (auto err = ParseEscape(out)) return err;
      run = p_;
      continue;
    }
    // RFC 8259 section 7: control characters must be escaped.
    if (c < 0x20) return Fail("in string literal");
    // A byte of at least 0x80, seen only when decoding: valid UTF-8 stays, each other byte is replaced.
    if (const std::size_t n = text::Utf8SequenceLength(p_, end_)) {
      p_ += n;
      continue;
    }
    if (out->empty()) ReserveString(*out, run);
    out->append(reinterpret_cast<const char*>(run), p_ - run);
    out->append(kReplacement, 3);
    ++p_;
    run = p_;
  }
}

// p_ is at the reverse solidus.
inline platform::Error Parser::ParseEscape(std::string* out) {
  ++p_;
  if (p_ == end_) return Fail("");
  char plain;
  switch (*p_) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      ++p_;
      std::uint32_t unit;
      if (auto err = ParseHex4(unit)) return err;
      std::uint32_t cp = unit;
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        cp = 0xFFFD;  // a lone surrogate
        // A high surrogate followed by an escaped low one is one character (RFC 8259 section 7).
        if (unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          std::uint32_t low = 0;
          bool hex = true;
          for (int i = 2; i < 6; ++i) {
            const int v = HexValue(p_[i]);
            hex = hex && v >= 0;
            low = low << 4 | static_cast<std::uint32_t>(v & 15);
          }
          if (hex && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            p_ += 6;
          }
        }
      }
      if (out) text::AppendUtf8(*out, cp);
      return std::nullopt;
    }
    default: return Fail("in string escape code");
  }
  if (out) out->push_back(plain);
  ++p_;
  return std::nullopt;
}

inline platform::Error Parser::ParseHex4(std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    const int v = p_ < end_ ? HexValue(*p_) : -1;
    if (v < 0) return Fail("in \\u hexadecimal character escape");
    value = value << 4 | static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

inline platform::Error Parser::ParseLiteral(std::string_view word, const char* context) {
  for (char c : word) {
    if (p_ == end_ || *p_ != static_cast<Byte>(c)) return Fail(context);
    ++p_;
  }
  return std::nullopt;
}

// RFC 8259 section 6: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
inline platform::Error Parser::ParseNumber() {
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return Fail("");
  }
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return Fail(p_ > begin_ && p_[-1] == '-' ? "in numeric literal" : "looking for beginning of value");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return Fail("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return Fail("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  return std::nullopt;
}

}  // namespace platform::json::detail
