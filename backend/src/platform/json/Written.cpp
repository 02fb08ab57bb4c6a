#include "platform/json/Written.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "platform/json/Check.hpp"
#include "platform/json/Number.hpp"
#include "platform/json/Parser.hpp"
#include "platform/json/Writer.hpp"

namespace platform::json {
namespace {

using namespace detail;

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
    std::stable_sort(own.begin(), own.end(), [this](const WrittenObject::Member& a, const WrittenObject::Member& b) {
      return Key(a) < Key(b);
    });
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

}  // namespace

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

}  // namespace platform::json
