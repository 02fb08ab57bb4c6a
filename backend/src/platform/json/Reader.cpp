#include "platform/json/Reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/json/Text.hpp"
#include "platform/json/Writer.hpp"
#include "platform/text/Ascii.hpp"
#include "platform/text/Hex.hpp"

namespace platform::json {
namespace {

using detail::Byte;

bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

int HexValue(Byte c) { return platform::text::HexValue(static_cast<char>(c)); }

// The power of ten of a number's first significant digit plus its exponent: positive for numbers of
// magnitude 1 and above. Only used for numbers that are out of a double's range, which are never 0.
long long DecimalMagnitude(const char* p, const char* end) {
  if (*p == '-') ++p;
  long long magnitude = 0;
  bool significant = false;
  const char* integer = p;
  while (p < end && IsDigit(*p)) ++p;
  for (const char* q = integer; q < p; ++q) {
    if (*q != '0') {
      magnitude = p - q;
      significant = true;
      break;
    }
  }
  if (p < end && *p == '.') {
    const char* fraction = ++p;
    while (p < end && IsDigit(*p)) ++p;
    for (const char* q = fraction; !significant && q < p; ++q) {
      if (*q != '0') {
        magnitude = -(q - fraction);
        significant = true;
      }
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long long exponent = 0;
    for (; p < end; ++p)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// Converts a number that passed the grammar. False when it is too large for a double; a number too
// small for one becomes zero of its sign.
bool ToDouble(const char* begin, const char* end, double& out) {
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec == std::errc()) return true;
  if (DecimalMagnitude(begin, end) <= 0) {
    out = *begin == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

std::string NumberTooLarge(const char* begin, const char* end) {
  std::string_view number(begin, end - begin);
  std::string shown(number.substr(0, 40));
  if (number.size() > 40) shown += "...";
  return "json: number " + shown + " does not fit in a double";
}

// The parser: one pass over the bytes, with its own stack of open objects and lists instead of
// recursion. It reports what it reads to a handler:
//   Null(), Bool(b), Number(begin, end)
//   BeginString() -> std::string* to decode the string into, or nullptr to only check it; EndString()
//   BeginKey()    -> the same for a member's key; EndKey()
//   BeginObject(), EndObject(), BeginArray(), EndArray()
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(reinterpret_cast<const Byte*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  template <class Handler>
  platform::Error Run(Handler& handler);

 private:
  enum class Next { Value, Key, AfterValue };

  platform::Error Fail(const char* context) const;
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  platform::Error ParseString(std::string* out);
  void ReserveString(std::string& out, const Byte* from) const;
  platform::Error ParseEscape(std::string* out);
  platform::Error ParseHex4(std::uint32_t& value);
  platform::Error ParseLiteral(std::string_view word, const char* context);
  platform::Error ParseNumber();

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
};

platform::Error Parser::Fail(const char* context) const {
  if (p_ == end_) return "json: unexpected end of input";
  constexpr const char* hex = platform::text::kLowerHexDigits;
  const Byte c = *p_;
  std::string shown;
  if (c == '\'') {
    shown = "'\\''";
  } else if (c >= 0x20 && c < 0x7F) {
    shown = {'\'', static_cast<char>(c), '\''};
  } else {
    shown = {'\'', '\\', 'x', hex[c >> 4], hex[c & 15], '\''};
  }
  return "json: invalid character " + shown + " " + context + " at offset " + std::to_string(p_ - begin_);
}

template <class Handler>
platform::Error Parser::Run(Handler& handler) {
  std::vector<Byte> open;  // '{' or '[' for each object or list being read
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
void Parser::ReserveString(std::string& out, const Byte* from) const {
  const Byte* p = p_;
  for (;;) {
    p = detail::FindStringSpecial<false, false>(begin_, p, end_);
    if (p == end_ || *p != '\\') break;
    p = end_ - p > 2 ? p + 2 : end_;
  }
  out.reserve(static_cast<std::size_t>(p - from));
}

platform::Error Parser::ParseString(std::string* out) {
  using namespace detail;
  const Byte* run = p_;  // bytes that go to out unchanged
  for (;;) {
    const Byte* q = out ? FindStringSpecial<false, true>(begin_, p_, end_) : FindStringSpecial<false, false>(begin_, p_, end_);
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
    if (const std::size_t n = Utf8SequenceLength(p_, end_)) {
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
platform::Error Parser::ParseEscape(std::string* out) {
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
      if (out) detail::AppendUtf8(*out, cp);
      return std::nullopt;
    }
    default:
      return Fail("in string escape code");
  }
  if (out) out->push_back(plain);
  ++p_;
  return std::nullopt;
}

platform::Error Parser::ParseHex4(std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    const int v = p_ < end_ ? HexValue(*p_) : -1;
    if (v < 0) return Fail("in \\u hexadecimal character escape");
    value = value << 4 | static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

platform::Error Parser::ParseLiteral(std::string_view word, const char* context) {
  for (char c : word) {
    if (p_ == end_ || *p_ != static_cast<Byte>(c)) return Fail(context);
    ++p_;
  }
  return std::nullopt;
}

// RFC 8259 section 6: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
platform::Error Parser::ParseNumber() {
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

// Checks only; optionally also that every number fits in a double.
class Checker {
 public:
  explicit Checker(bool checkNumbers) : checkNumbers_(checkNumbers) {}
  platform::Error error;

  void Null() {}
  void Bool(bool) {}
  void Number(const char* begin, const char* end) {
    if (!checkNumbers_ || error) return;
    // Only an exponent or more than 308 digits can leave a double's range.
    bool mayOverflow = end - begin > 308;
    for (const char* p = begin; !mayOverflow && p < end; ++p) mayOverflow = *p == 'e' || *p == 'E';
    double ignored;
    if (mayOverflow && !ToDouble(begin, end, ignored)) error = NumberTooLarge(begin, end);
  }
  std::string* BeginString() { return nullptr; }
  void EndString() {}
  std::string* BeginKey() { return nullptr; }
  void EndKey() {}
  void BeginObject() {}
  void EndObject() {}
  void BeginArray() {}
  void EndArray() {}

 private:
  bool checkNumbers_;
};

// Builds generic values into `root`. The elements and members of the containers still open wait
// on two stacks of their own; each container is made in one allocation of its final size when it
// closes, an object with its members sorted by key and the last value of a repeated key kept.
class Builder {
 public:
  explicit Builder(Value& root) : root_(root) {}
  platform::Error error;  // the first number too large for a double

  void Null() { Put(Value()); }
  void Bool(bool b) { Put(Value(b)); }
  void Number(const char* begin, const char* end) {
    double d;
    if (ToDouble(begin, end, d)) {
      Put(Value(d));
    } else {
      Put(Value());
      if (!error) error = NumberTooLarge(begin, end);
    }
  }
  std::string* BeginString() { return &Slot().EmplaceString(); }
  void EndString() {}
  std::string* BeginKey() { return &members_.emplace_back().first; }
  void EndKey() {}
  void BeginObject() { frames_.push_back({true, members_.size()}); }
  void EndObject();
  void BeginArray() { frames_.push_back({false, values_.size()}); }
  void EndArray();

 private:
  using Member = Object::value_type;
  struct Frame {
    bool object;
    std::size_t start;  // where its members or elements begin on their stack
  };
  // Where the next value goes: the top level, a new element, or the member whose key was just read.
  // Nothing is added to either stack while a string is decoded into it, so it stays in place.
  Value& Slot() {
    if (frames_.empty()) return root_;
    if (!frames_.back().object) return values_.emplace_back();
    return members_.back().second;
  }
  void Put(Value&& v) {
    if (!frames_.empty() && !frames_.back().object) {
      values_.push_back(std::move(v));
    } else {
      Slot() = std::move(v);
    }
  }
  // Sorts order_ (indices of the n members from `first`) by key, keeping the reading order of equal keys.
  void SortMembers(const Member* first, std::size_t n);

  Value& root_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Member> members_;
  std::vector<std::uint32_t> order_;
};

void Builder::SortMembers(const Member* first, std::size_t n) {
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
  auto less = [first](std::uint32_t x, std::uint32_t y) { return first[x].first < first[y].first; };
  if (n > 32) {
    std::stable_sort(order_.begin(), order_.end(), less);
    return;
  }
  // Insertion sort: few members, often already in order.
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint32_t item = order_[i];
    std::size_t j = i;
    for (; j > 0 && less(item, order_[j - 1]); --j) order_[j] = order_[j - 1];
    order_[j] = item;
  }
}

void Builder::EndObject() {
  const std::size_t start = frames_.back().start;
  frames_.pop_back();
  Member* const first = members_.data() + start;
  const std::size_t n = members_.size() - start;
  Object object;
  auto& made = detail::ObjectAccess::Members(object);
  made.reserve(n);
  SortMembers(first, n);
  for (std::size_t i = 0; i < n; ++i) {
    // Of a repeated key only the last one read is kept: it comes last among its equals.
    if (i + 1 < n && first[order_[i]].first == first[order_[i + 1]].first) continue;
    made.push_back(std::move(first[order_[i]]));
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(start), members_.end());
  Put(Value(std::move(object)));
}

void Builder::EndArray() {
  const std::size_t start = frames_.back().start;
  frames_.pop_back();
  Array array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(start)),
              std::make_move_iterator(values_.end()));
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(start), values_.end());
  Put(Value(std::move(array)));
}

// Writes what it reads by the writing rules as it goes, in reading order. An object whose keys come
// in strictly ascending order is then already written; one whose keys do not is put in order (the
// last of a repeated key kept) when it closes, by copying its members.
class Rewriter {
 public:
  explicit Rewriter(std::size_t copyBudget) : copyBudget_(copyBudget) {}
  platform::Error error;  // the first number too large for a double
  bool tooCostly = false;
  std::string text;       // what was written
  std::string keys;       // decoded keys of the open objects' members
  std::vector<WrittenObject::Member> members;  // of the open objects

  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Number(const char* begin, const char* end) {
    BeforeValue();
    double d;
    if (ToDouble(begin, end, d)) {
      AppendNumber(text, d);
    } else {
      text += "null";
      if (!error) error = NumberTooLarge(begin, end);
    }
  }
  std::string* BeginString() {
    BeforeValue();
    scratch_.clear();
    return &scratch_;
  }
  void EndString() { AppendString(text, scratch_); }
  std::string* BeginKey() {
    Frame& f = frames_.back();
    if (members.size() > f.members) members.back().spanEnd = text.size();
    if (!f.first) text += ',';
    f.first = false;
    scratch_.clear();
    return &scratch_;
  }
  void EndKey() {
    const std::size_t keyAt = keys.size();
    keys += scratch_;
    const std::size_t spanAt = text.size();
    AppendString(text, scratch_);
    text += ':';
    members.push_back({keyAt, keys.size(), spanAt, 0});
  }
  void BeginObject() {
    BeforeValue();
    frames_.push_back({true, true, text.size(), members.size(), keys.size()});
    text += '{';
  }
  void EndObject() {
    const Frame f = frames_.back();
    if (members.size() > f.members) members.back().spanEnd = text.size();
    std::span<WrittenObject::Member> own(members.data() + f.members, members.size() - f.members);
    const bool inOrder = InOrder(own);
    if (frames_.size() == 1) {  // the top level stays apart for Join
      if (!inOrder) own = own.first(SortKeepingLast(own));
      members.resize(f.members + own.size());
      return;
    }
    frames_.pop_back();
    if (!inOrder && !tooCostly) {
      const std::size_t n = SortKeepingLast(own);
      std::string written;
      written.reserve(text.size() - f.text + 1);
      written += '{';
      for (std::size_t i = 0; i < n; ++i) {
        if (i) written += ',';
        written.append(text, own[i].spanBegin, own[i].spanEnd - own[i].spanBegin);
      }
      copied_ += written.size();
      if (copied_ > copyBudget_) tooCostly = true;
      text.resize(f.text);
      text += written;
    }
    text += '}';
    members.resize(f.members);
    keys.resize(f.keys);
  }
  void BeginArray() {
    BeforeValue();
    frames_.push_back({false, true, text.size(), members.size(), keys.size()});
    text += '[';
  }
  void EndArray() {
    frames_.pop_back();
    text += ']';
  }

 private:
  struct Frame {
    bool object;
    bool first;           // nothing in it yet
    std::size_t text;     // where its written form begins
    std::size_t members;  // where its members begin
    std::size_t keys;     // where its members' keys begin
  };
  void BeforeValue() {
    if (frames_.empty() || frames_.back().object) return;
    if (!frames_.back().first) text += ',';
    frames_.back().first = false;
  }
  void Scalar(std::string_view word) {
    BeforeValue();
    text += word;
  }
  std::string_view Key(const WrittenObject::Member& m) const {
    return std::string_view(keys).substr(m.keyBegin, m.keyEnd - m.keyBegin);
  }
  bool InOrder(std::span<const WrittenObject::Member> own) const {
    for (std::size_t i = 1; i < own.size(); ++i)
      if (!(Key(own[i - 1]) < Key(own[i]))) return false;
    return true;
  }
  // Stable sort by key; of equal keys only the last read is kept. Returns how many remain in front.
  std::size_t SortKeepingLast(std::span<WrittenObject::Member> own) const {
    std::stable_sort(own.begin(), own.end(),
                     [this](const WrittenObject::Member& a, const WrittenObject::Member& b) { return Key(a) < Key(b); });
    std::size_t n = 0;
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (i + 1 < own.size() && Key(own[i]) == Key(own[i + 1])) continue;
      own[n++] = own[i];
    }
    return n;
  }

  std::vector<Frame> frames_;
  std::string scratch_;
  std::size_t copyBudget_;
  std::size_t copied_ = 0;
};

const char* KindName(Byte first) {
  switch (first) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// Reads the members of a top-level object into text fields, keeping the texts aside until the
// whole text has passed.
class RecordReader {
 public:
  explicit RecordReader(std::span<const TextField> fields) : fields_(fields), texts_(fields.size()) {}
  platform::Error error;  // the first value of a wrong type

  void Null() {}
  void Bool(bool) { WrongType("boolean"); }
  void Number(const char*, const char*) { WrongType("number"); }
  std::string* BeginString() {
    if (depth_ != 1 || field_ < 0) return nullptr;
    std::optional<std::string>& text = texts_[static_cast<std::size_t>(field_)];
    text.emplace();
    return &*text;
  }
  void EndString() {}
  std::string* BeginKey() {
    if (depth_ != 1) return nullptr;
    key_.clear();
    return &key_;
  }
  void EndKey() {
    if (depth_ == 1) field_ = Match(key_);
  }
  void BeginObject() {
    WrongType("object");
    ++depth_;
  }
  void EndObject() { --depth_; }
  void BeginArray() {
    WrongType("array");
    ++depth_;
  }
  void EndArray() { --depth_; }

  void Commit() {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (texts_[i]) *fields_[i].into = std::move(*texts_[i]);
  }

 private:
  int Match(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].key == key) return static_cast<int>(i);
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (platform::text::EqualFold(fields_[i].key, key)) return static_cast<int>(i);
    return -1;
  }
  void WrongType(const char* kind) {
    if (depth_ != 1 || field_ < 0 || error) return;
    error = std::string("json: cannot read ") + kind + " into text field \"" +
            std::string(fields_[static_cast<std::size_t>(field_)].key) + "\"";
  }

  std::span<const TextField> fields_;
  std::vector<std::optional<std::string>> texts_;
  std::string key_;
  int depth_ = 0;
  int field_ = -1;
};

// The first byte of the value, or 0 for a text of white space only.
Byte FirstByte(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return static_cast<Byte>(c);
  return 0;
}

// The verdict on a text whose value is not an object: its syntax error, or none for null (the
// output then absent), or that it is not an object (the output then absent too).
template <class Out>
platform::Error NotAnObject(std::string_view text, Byte first, std::optional<Out>& out) {
  Checker checker(false);
  if (auto err = Parser(text).Run(checker)) return err;
  out.reset();
  if (first == 'n') return std::nullopt;
  return std::string("json: cannot read ") + KindName(first) + " into an object";
}

}  // namespace

platform::Error ReadObject(std::string_view text, std::optional<Object>& out) {
  const Byte first = FirstByte(text);
  if (first != '{') return NotAnObject(text, first, out);
  Value root;
  Builder builder(root);
  if (auto err = Parser(text).Run(builder)) return err;
  out = std::move(root.AsObject());
  return builder.error;
}

platform::Error ReadWritten(std::string_view text, std::optional<WrittenObject>& out) {
  const Byte first = FirstByte(text);
  if (first != '{') return NotAnObject(text, first, out);
  Rewriter rewriter(32 * text.size() + (std::size_t{1} << 30));
  if (auto err = Parser(text).Run(rewriter)) return err;
  if (rewriter.tooCostly) return std::string("json: objects out of key order nested too deep to reorder");
  out.emplace();
  out->text = std::move(rewriter.text);
  out->keys = std::move(rewriter.keys);
  out->members = std::move(rewriter.members);
  return rewriter.error;
}

std::string WrittenObject::Join(std::string_view key, std::string_view writtenValue) const {
  std::size_t size = 2 + key.size() + 8 + writtenValue.size();
  for (const Member& m : members) size += m.spanEnd - m.spanBegin + 1;
  std::string out;
  out.reserve(size);
  out += '{';
  auto put = [&](std::string_view member) {
    if (out.size() > 1) out += ',';
    out += member;
  };
  auto putNew = [&] {
    if (out.size() > 1) out += ',';
    AppendString(out, key);
    out += ':';
    out += writtenValue;
  };
  bool placed = false;
  for (const Member& m : members) {
    const std::string_view k = std::string_view(keys).substr(m.keyBegin, m.keyEnd - m.keyBegin);
    if (!placed && k >= key) {
      putNew();
      placed = true;
      if (k == key) continue;
    }
    put(std::string_view(text).substr(m.spanBegin, m.spanEnd - m.spanBegin));
  }
  if (!placed) putNew();
  out += '}';
  return out;
}

platform::Error CheckObject(std::string_view text) {
  const Byte first = FirstByte(text);
  Checker checker(first == '{');
  if (auto err = Parser(text).Run(checker)) return err;
  if (first == 'n' || first == '{') return checker.error;
  return std::string("json: cannot read ") + KindName(first) + " into an object";
}

platform::Error ReadValue(std::string_view text, Value& out) {
  Value root;
  Builder builder(root);
  if (auto err = Parser(text).Run(builder)) return err;
  out = std::move(root);
  return builder.error;
}

platform::Error ReadRecord(std::string_view text, std::span<const TextField> fields) {
  const Byte first = FirstByte(text);
  if (first != '{') {
    Checker checker(false);
    if (auto err = Parser(text).Run(checker)) return err;
    if (first == 'n') return std::nullopt;
    return std::string("json: cannot read ") + KindName(first) + " into a record";
  }
  RecordReader reader(fields);
  if (auto err = Parser(text).Run(reader)) return err;
  reader.Commit();
  return reader.error;
}

}  // namespace platform::json
