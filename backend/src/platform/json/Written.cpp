#include "platform/json/Written.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/json/Check.hpp"
#include "platform/json/Number.hpp"
#include "platform/json/Parser.hpp"
#include "platform/json/Sink.hpp"
#include "platform/json/Writer.hpp"

namespace platform::json {
namespace {

using namespace detail;

using Member = WrittenObject::Member;

// Byte order of two members' keys, both in `keys`: negative, zero or positive. Most keys differ in
// their first byte, which is compared before the rest.
int CompareKeys(const char* keys, const Member& a, const Member& b) {
  const std::size_t na = a.keyEnd - a.keyBegin;
  const std::size_t nb = b.keyEnd - b.keyBegin;
  if (na != 0 && nb != 0 && keys[a.keyBegin] != keys[b.keyBegin])
    return static_cast<unsigned char>(keys[a.keyBegin]) < static_cast<unsigned char>(keys[b.keyBegin]) ? -1 : 1;
  if (const int c = std::memcmp(keys + a.keyBegin, keys + b.keyBegin, std::min(na, nb))) return c;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

bool MembersInOrder(const char* keys, std::span<const Member> own) {
  for (std::size_t i = 1; i < own.size(); ++i)
    if (CompareKeys(keys, own[i - 1], own[i]) >= 0) return false;
  return true;
}

// Stable sort by key; of equal keys only the last read is kept. Returns how many remain in front.
std::size_t SortMembersKeepingLast(const char* keys, std::span<Member> own) {
  if (own.size() <= 16) {
    // A few members: an insertion sort that drops a repeated key as it goes (the one read later
    // takes the earlier one's place), without the buffer stable_sort allocates.
    std::size_t n = 0;
    for (const Member m : own) {
      std::size_t j = n;
      int c = 1;
      while (j > 0 && (c = CompareKeys(keys, m, own[j - 1])) < 0) --j;
      if (j > 0 && c == 0) {
        own[j - 1] = m;
        continue;
      }
      std::copy_backward(own.begin() + static_cast<std::ptrdiff_t>(j), own.begin() + static_cast<std::ptrdiff_t>(n),
                         own.begin() + static_cast<std::ptrdiff_t>(n + 1));
      own[j] = m;
      ++n;
    }
    return n;
  }
  std::stable_sort(own.begin(), own.end(),
                   [keys](const Member& a, const Member& b) { return CompareKeys(keys, a, b) < 0; });
  std::size_t n = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (i + 1 < own.size() && CompareKeys(keys, own[i], own[i + 1]) == 0) continue;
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

  // The members' spans and keys (both in the text), or false. `inOrder`: the keys came strictly
  // ascending.
  bool Run(std::vector<Member>& members, bool& inOrder) {
    inOrder = true;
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
        const Member m{static_cast<std::size_t>(key - begin_), static_cast<std::size_t>(keyEnd - begin_), spanBegin,
                       Offset()};
        if (inOrder && !members.empty())
          inOrder = CompareKeys(reinterpret_cast<const char*>(begin_), members.back(), m) < 0;
        members.push_back(m);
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
  Rewriter(std::size_t copyBudget, std::size_t limit) : copyBudget_(copyBudget), limit_(limit) {}
  platform::Error error;  // the first number too large for a double
  bool tooCostly = false;
  // The written form would pass the limit: what was written is dropped and nothing more is.
  bool tooLarge = false;
  std::string text;                            // what was written
  std::string keys;                            // decoded keys of the open objects' members
  std::vector<Member> members;  // of the open objects

  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Number(const char* begin, const char* end) {
    if (tooLarge) return;
    BeforeValue();
    double d;
    if (ToDouble(begin, end, d)) {
      AppendNumber(text, d);
    } else {
      text += "null";
      if (!error) error = NumberTooLarge(begin, end);
    }
    Check();
  }
  std::string* BeginString() {
    scratch_.clear();
    if (!tooLarge) BeforeValue();
    return &scratch_;
  }
  void EndString() {
    if (!tooLarge && !AppendStringWithin(text, scratch_, limit_)) Drop();
  }
  std::string* BeginKey() {
    scratch_.clear();
    if (tooLarge) return &scratch_;
    Frame& f = frames_.back();
    if (members.size() > f.members) members.back().spanEnd = text.size();
    if (!f.first) text += ',';
    f.first = false;
    return &scratch_;
  }
  void EndKey() {
    if (tooLarge) return;
    const std::size_t keyAt = keys.size();
    keys += scratch_;
    const std::size_t spanAt = text.size();
    if (!AppendStringWithin(text, scratch_, limit_)) return Drop();
    text += ':';
    members.push_back({keyAt, keys.size(), spanAt, 0});
  }
  void BeginObject() {
    if (tooLarge) return;
    BeforeValue();
    frames_.push_back({true, true, text.size(), members.size(), keys.size()});
    text += '{';
  }
  void EndObject() {
    if (tooLarge) return;
    const Frame f = frames_.back();
    if (members.size() > f.members) members.back().spanEnd = text.size();
    std::span<Member> own(members.data() + f.members, members.size() - f.members);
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
    Check();
  }
  void BeginArray() {
    if (tooLarge) return;
    BeforeValue();
    frames_.push_back({false, true, text.size(), members.size(), keys.size()});
    text += '[';
  }
  void EndArray() {
    if (tooLarge) return;
    frames_.pop_back();
    text += ']';
    Check();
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
    if (tooLarge) return;
    BeforeValue();
    text += word;
    Check();
  }
  // Everything else grows the text by no more than it reads, and a number's at most 48 bytes.
  void Check() {
    if (text.size() > limit_) Drop();
  }
  void Drop() {
    tooLarge = true;
    std::string().swap(text);
    std::string().swap(keys);
    std::vector<Member>().swap(members);
    std::vector<Frame>().swap(frames_);
  }
  bool InOrder(std::span<const Member> own) const { return MembersInOrder(keys.data(), own); }
  std::size_t SortKeepingLast(std::span<Member> own) const { return SortMembersKeepingLast(keys.data(), own); }

  std::vector<Frame> frames_;
  std::string scratch_;
  std::size_t copyBudget_;
  std::size_t copied_ = 0;
  std::size_t limit_;
};

}  // namespace

namespace {

// The written form of a text that is one already (WrittenAlready): its top-level members put in
// order, their keys and the text itself kept where they are.
bool TakeWritten(std::string_view text, std::optional<WrittenObject>& out) {
  WrittenObject read;
  read.members.reserve(8);
  bool inOrder;
  if (!WrittenAlready(text).Run(read.members, inOrder)) return false;
  if (!inOrder) read.members.resize(SortMembersKeepingLast(text.data(), read.members));
  out = std::move(read);
  return true;
}

platform::Error Rewrite(std::string_view text, std::optional<WrittenObject>& out, std::size_t limit) {
  Rewriter rewriter(32 * text.size() + (std::size_t{1} << 30), limit);
  if (auto err = Parser(text).Run(rewriter)) return err;
  // Punctuation is checked where it closes a value: the last of it, here.
  if (rewriter.tooLarge || rewriter.text.size() > limit) return TooLargeWritten(limit);
  if (rewriter.tooCostly) return std::string("json: objects out of key order nested too deep to reorder");
  out.emplace();
  out->text = std::move(rewriter.text);
  out->keys = std::move(rewriter.keys);
  out->members = std::move(rewriter.members);
  return rewriter.error;
}

}  // namespace

platform::Error ReadWritten(std::string_view text, std::optional<WrittenObject>& out, std::size_t limit) {
  const Byte first = FirstByte(text);
  if (first != '{') return NotAnObject(text, first, out);
  if (TakeWritten(text, out)) {
    if (text.size() > limit) {
      out.reset();
      return TooLargeWritten(limit);
    }
    out->text.assign(text);
    return std::nullopt;
  }
  return Rewrite(text, out, limit);
}

platform::Error ReadWrittenKeeping(std::string&& text, std::optional<WrittenObject>& out, std::size_t limit) {
  const Byte first = FirstByte(text);
  if (first != '{') return NotAnObject(text, first, out);
  if (TakeWritten(text, out)) {
    if (text.size() > limit) {
      out.reset();
      return TooLargeWritten(limit);
    }
    out->text = std::move(text);
    return std::nullopt;
  }
  return Rewrite(text, out, limit);
}

std::string TooLargeWritten(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (limit % kMiB == 0) return "reply larger than " + std::to_string(limit / kMiB) + " MiB as written";
  return "reply larger than " + std::to_string(limit) + " bytes as written";
}

bool IsTooLargeWritten(const platform::Error& err) {
  return err && err->starts_with("reply larger than ") && err->ends_with(" as written");
}

namespace {

// The braces, the new member written as `writtenKey:value`, and each member with a comma.
std::size_t JoinSize(const std::vector<Member>& members, std::size_t writtenKey, std::size_t writtenValue) {
  std::size_t size = 2 + writtenKey + 2 + writtenValue;
  for (const Member& m : members) size += m.spanEnd - m.spanBegin + 1;
  return size;
}

}  // namespace

std::size_t WrittenObject::JoinedSize(std::string_view key, std::string_view writtenValue) const {
  std::string writtenKey;
  AppendString(writtenKey, key);
  return JoinSize(members, writtenKey.size(), writtenValue.size());
}

std::string WrittenObject::Join(std::string_view key, std::string_view writtenValue) const {
  std::string writtenKey;
  AppendString(writtenKey, key);
  const std::size_t size = JoinSize(members, writtenKey.size(), writtenValue.size());
  // Written in place into a text of the largest size it can have, then cut to what was written.
  std::string out(size, '\0');
  char* p = out.data();
  *p++ = '{';
  const auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  const auto putNew = [&] {
    put(writtenKey);
    *p++ = ':';
    put(writtenValue);
  };
  bool first = true;
  const auto comma = [&] {
    if (!first) *p++ = ',';
    first = false;
  };
  bool placed = false;
  for (const Member& m : members) {
    if (!placed) {
      if (const std::string_view k = Key(m); k >= key) {
        comma();
        putNew();
        placed = true;
        if (k == key) continue;
      }
    }
    comma();
    put(std::string_view(text).substr(m.spanBegin, m.spanEnd - m.spanBegin));
  }
  if (!placed) {
    comma();
    putNew();
  }
  *p++ = '}';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace platform::json
