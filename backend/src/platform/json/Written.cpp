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
#include "platform/json/WrittenAlready.hpp"
#include "platform/json/WrittenMembers.hpp"

namespace platform::json {
namespace {

using namespace detail;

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
