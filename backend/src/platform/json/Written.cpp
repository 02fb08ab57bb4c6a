#include "platform/json/Written.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "platform/json/Check.hpp"
#include "platform/json/Number.hpp"
#include "platform/json/Parser.hpp"
#include "platform/json/Writer.hpp"

namespace platform::json {
namespace {

using namespace detail;

std::string_view Key(std::string_view keys, const WrittenObject::Member& m) {
  return keys.substr(m.keyBegin, m.keyEnd - m.keyBegin);
}

bool MembersInOrder(std::string_view keys, std::span<const WrittenObject::Member> own) {
  for (std::size_t i = 1; i < own.size(); ++i)
    if (!(Key(keys, own[i - 1]) < Key(keys, own[i]))) return false;
  return true;
}

// Stable sort by key; of equal keys only the last read is kept. Returns how many remain in front.
std::size_t SortMembersKeepingLast(std::string_view keys, std::span<WrittenObject::Member> own) {
  auto less = [keys](const WrittenObject::Member& a, const WrittenObject::Member& b) {
    return Key(keys, a) < Key(keys, b);
  };
  if (own.size() <= 16) {
    // A few members: an insertion sort, stable and without the buffer stable_sort allocates.
    for (std::size_t i = 1; i < own.size(); ++i) {
      const WrittenObject::Member m = own[i];
      std::size_t j = i;
      for (; j > 0 && less(m, own[j - 1]); --j) own[j] = own[j - 1];
      own[j] = m;
    }
  } else {
    std::stable_sort(own.begin(), own.end(), less);
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (i + 1 < own.size() && Key(keys, own[i]) == Key(keys, own[i + 1])) continue;
    own[n++] = own[i];
  }
  return n;
}

// Whether each top-level member of an object text is already byte for byte what the writing rules
// would write for it: no white space inside it, strings with only the escapes the writer makes,
// numbers in their written form, nested objects with keys strictly ascending. Most backends answer
// in such a form (compact, keys sorted), and then the text itself is the written form: it is
// checked in one pass that decodes, copies and allocates nothing. A text that is not so (or is not
// JSON) is left to the Rewriter, which gives the verdict and the written form for every text.
// White space around the object and between its members is allowed, as it falls outside the
// members; the top-level members may come in any order and repeat, as Join puts them in order.
class WrittenAlready {
 public:
  explicit WrittenAlready(std::string_view text)
      : begin_(reinterpret_cast<const Byte*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  // The members' spans into the text and their keys, or false.
  bool Run(std::string& keys, std::vector<WrittenObject::Member>& members) {
    SkipSpace();
    if (!Take('{')) return false;
    SkipSpace();
    if (!Take('}')) {
      for (;;) {
        const std::size_t spanBegin = Offset();
        const Byte* key;
        if (!Key(key)) return false;
        const Byte* const keyEnd = keyEnd_;
        if (!Take(':') || !Value()) return false;
        const std::size_t keyAt = keys.size();
        keys.append(reinterpret_cast<const char*>(key), static_cast<std::size_t>(keyEnd - key));
        members.push_back({keyAt, keys.size(), spanBegin, Offset()});
        SkipSpace();
        if (Take('}')) break;
        if (!Take(',')) return false;
        SkipSpace();
      }
    }
    SkipSpace();
    return p_ == end_;
  }

 private:
  // Deeper nesting is left to the Rewriter (and its limit).
  static constexpr int kMaxDepth = 32;

  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Take(Byte c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  static bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }
  static bool IsLowerHex(Byte c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

  // One value with nothing around it; nested containers on a stack of their own.
  bool Value() {
    struct Open {
      bool object;
      const Byte* lastKey;  // of an object: the previous member's key, which the next must follow
      const Byte* lastKeyEnd;
    };
    Open open[kMaxDepth];  // only the first `depth` are ever read
    int depth = 0;
    for (;;) {
      // A value at p_.
      if (p_ == end_) return false;
      bool opened = false;
      switch (*p_) {
        case '{':
        case '[': {
          if (depth == kMaxDepth) return false;
          const bool object = *p_++ == '{';
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            break;
          }
          open[depth++] = {object, nullptr, nullptr};
          opened = true;
          break;
        }
        case '"':
          ++p_;
          if (!String(nullptr)) return false;
          break;
        case 't':
          if (!Word("true")) return false;
          break;
        case 'f':
          if (!Word("false")) return false;
          break;
        case 'n':
          if (!Word("null")) return false;
          break;
        default:
          if (!Number()) return false;
      }
      if (!opened) {
        // After a value: close what it ends, then expect the next element or member.
        for (;;) {
          if (depth == 0) return true;
          if (p_ == end_) return false;
          const Byte closing = open[depth - 1].object ? '}' : ']';
          if (*p_ != closing) break;
          ++p_;
          --depth;
        }
        if (!Take(',')) return false;
      }
      if (open[depth - 1].object) {
        const Byte* key;
        if (!Key(key) || !Take(':')) return false;
        // Strictly ascending byte order: a repeated key or one out of order is rewritten instead.
        if (const Byte* last = open[depth - 1].lastKey) {
          const std::size_t lastSize = static_cast<std::size_t>(open[depth - 1].lastKeyEnd - last);
          const std::size_t size = static_cast<std::size_t>(keyEnd_ - key);
          const int c = std::memcmp(last, key, std::min(lastSize, size));
          if (c > 0 || (c == 0 && lastSize >= size)) return false;
        }
        open[depth - 1].lastKey = key;
        open[depth - 1].lastKeyEnd = keyEnd_;
      }
    }
  }

  // A key at p_: a string without escapes (its bytes are then its decoded text). Sets keyEnd_.
  bool Key(const Byte*& key) {
    if (!Take('"')) return false;
    key = p_;
    bool escaped = false;
    if (!String(&escaped) || escaped) return false;
    keyEnd_ = p_ - 1;
    return true;
  }

  // The rest of a string after its opening quote, as the writer writes strings: every byte as it
  // is but `"` `\` `<` `>` `&`, the control characters, U+2028, U+2029 and invalid UTF-8; the
  // escapes exactly those the writer makes.
  bool String(bool* escaped) {
    for (;;) {
      const Byte* q = FindStringSpecial<true, true>(begin_, p_, end_);
      if (q == end_) return false;
      const Byte c = *q;
      if (c == '"') {
        p_ = q + 1;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = text::Utf8SequenceLength(q, end_);
        if (n == 0 || (n == 3 && q[0] == 0xE2 && q[1] == 0x80 && (q[2] == 0xA8 || q[2] == 0xA9))) return false;
        p_ = q + n;
        continue;
      }
      if (c != '\\' || end_ - q < 2) return false;
      if (escaped) *escaped = true;
      switch (q[1]) {
        case '"':
        case '\\':
        case 'n':
        case 'r':
        case 't': p_ = q + 2; continue;
        case 'u': break;
        default: return false;
      }
      if (end_ - q < 6 || !IsLowerHex(q[2]) || !IsLowerHex(q[3]) || !IsLowerHex(q[4]) || !IsLowerHex(q[5]))
        return false;
      const std::string_view hex(reinterpret_cast<const char*>(q + 2), 4);
      if (hex == "2028" || hex == "2029" || hex == "003c" || hex == "003e" || hex == "0026") {
        p_ = q + 6;
        continue;
      }
      if (q[2] != '0' || q[3] != '0' || q[4] > '1') return false;
      const Byte low = q[5];
      // \t, \n and \r have escapes of their own.
      if (q[4] == '0' && (low == '9' || low == 'a' || low == 'd')) return false;
      p_ = q + 6;
    }
  }

  bool Word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // A number as the writer writes its double: an integer of up to 15 digits is its own written
  // form; any other number is converted and written to compare.
  bool Number() {
    const Byte* const start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    const Byte* const integerEnd = p_;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    const auto* const b = reinterpret_cast<const char*>(start);
    const auto* const e = reinterpret_cast<const char*>(p_);
    if (p_ == integerEnd && integerEnd - start - (*start == '-') <= 15) return true;
    double d;
    if (!ToDouble(b, e, d)) return false;
    number_.clear();
    AppendNumber(number_, d);
    return number_ == std::string_view(b, static_cast<std::size_t>(e - b));
  }

  const Byte* const begin_;
  const Byte* p_;
  const Byte* const end_;
  const Byte* keyEnd_ = nullptr;  // of the key Key read last
  std::string number_;
};

// Writes what it reads by the writing rules as it goes, in reading order. An object whose keys come
// in strictly ascending order is then already written; one whose keys do not is put in order (the
// last of a repeated key kept) when it closes, by copying its members.
class Rewriter {
 public:
  explicit Rewriter(std::size_t copyBudget) : copyBudget_(copyBudget) {}
  platform::Error error;  // the first number too large for a double
  bool tooCostly = false;
  std::string text;                            // what was written
  std::string keys;                            // decoded keys of the open objects' members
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
  bool InOrder(std::span<const WrittenObject::Member> own) const { return MembersInOrder(keys, own); }
  std::size_t SortKeepingLast(std::span<WrittenObject::Member> own) const { return SortMembersKeepingLast(keys, own); }

  std::vector<Frame> frames_;
  std::string scratch_;
  std::size_t copyBudget_;
  std::size_t copied_ = 0;
};

}  // namespace

namespace {

// The written form of a text that is one already (WrittenAlready): its top-level members put in
// order, the text itself kept.
bool TakeWritten(std::string_view text, std::optional<WrittenObject>& out) {
  std::string keys;
  std::vector<WrittenObject::Member> members;
  members.reserve(8);
  if (!WrittenAlready(text).Run(keys, members)) return false;
  if (!MembersInOrder(keys, members)) members.resize(SortMembersKeepingLast(keys, members));
  out.emplace();
  out->keys = std::move(keys);
  out->members = std::move(members);
  return true;
}

platform::Error Rewrite(std::string_view text, std::optional<WrittenObject>& out) {
  Rewriter rewriter(32 * text.size() + (std::size_t{1} << 30));
  if (auto err = Parser(text).Run(rewriter)) return err;
  if (rewriter.tooCostly) return std::string("json: objects out of key order nested too deep to reorder");
  out.emplace();
  out->text = std::move(rewriter.text);
  out->keys = std::move(rewriter.keys);
  out->members = std::move(rewriter.members);
  return rewriter.error;
}

}  // namespace

platform::Error ReadWritten(std::string_view text, std::optional<WrittenObject>& out) {
  const Byte first = FirstByte(text);
  if (first != '{') return NotAnObject(text, first, out);
  if (TakeWritten(text, out)) {
    out->text.assign(text);
    return std::nullopt;
  }
  return Rewrite(text, out);
}

platform::Error ReadWrittenKeeping(std::string&& text, std::optional<WrittenObject>& out) {
  const Byte first = FirstByte(text);
  if (first != '{') return NotAnObject(text, first, out);
  if (TakeWritten(text, out)) {
    out->text = std::move(text);
    return std::nullopt;
  }
  return Rewrite(text, out);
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

}  // namespace platform::json
