#include "platform/json/WrittenAlready.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/json/Check.hpp"
#include "platform/json/Number.hpp"
#include "platform/json/Writer.hpp"
#include "platform/json/WrittenMembers.hpp"

namespace platform::json::detail {
namespace {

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

}  // namespace

bool TakeWritten(std::string_view text, std::optional<WrittenObject>& out) {
  WrittenObject read;
  read.members.reserve(8);
  bool inOrder;
  if (!WrittenAlready(text).Run(read.members, inOrder)) return false;
  if (!inOrder) read.members.resize(SortMembersKeepingLast(text.data(), read.members));
  out = std::move(read);
  return true;
}

}  // namespace platform::json::detail
