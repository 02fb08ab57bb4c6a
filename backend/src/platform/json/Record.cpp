/*
 * Fills text fields from one JSON object. ReadRecord handles input that does not begin with an
 * object itself; otherwise the parser drives RecordReader through its callbacks. Each top-level
 * key selects the current field, and a string that follows goes into that field's slot. Commit
 * moves the slots into the caller's strings, and runs only once the parse has ended without error.
 */
#include "platform/json/Record.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/Check.hpp"
#include "platform/json/Parser.hpp"
#include "platform/text/Ascii.hpp"

namespace platform::json {
namespace {

using namespace detail;

// Reads the members of a top-level object into text fields, keeping the texts aside until the
// whole text has passed.
class RecordReader {
 public:
  explicit RecordReader(std::span<const TextField> fields) : fields_(fields) {
    if (fields.size() > kHeld) more_.resize(fields.size() - kHeld);
  }
  platform::Error error;  // the first value of a wrong type

  void Null() {}
  void Bool(bool) { WrongType("boolean"); }
  void Number(const char*, const char*) { WrongType("number"); }
  std::string* BeginString() {
    if (depth_ != 1 || field_ < 0) return nullptr;
    std::optional<std::string>& text = Text(static_cast<std::size_t>(field_));
    // Drops the text of an earlier duplicate key, whereas Null keeps it.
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
    // Must come before the depth rises: a nested object is judged at its key's depth, 1, and the
    // top-level one passes at 0.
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
    // An unset slot leaves its target alone; an empty JSON string still overwrites it.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (auto& text = Text(i)) *fields_[i].into = std::move(*text);
  }

 private:
  // With fields "id" and "ID", key "ID" picks the second, because exact matches are tried first.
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

  // The texts read, by field: a record of a few fields keeps them in place.
  static constexpr std::size_t kHeld = 8;
  // Index 9 is more_[1], which exists once there are ten fields.
  std::optional<std::string>& Text(std::size_t i) { return i < kHeld ? held_[i] : more_[i - kHeld]; }

  std::span<const TextField> fields_;
  std::array<std::optional<std::string>, kHeld> held_;
  std::vector<std::optional<std::string>> more_;
  std::string key_;
  int depth_ = 0;
  int field_ = -1;
};

}  // namespace

platform::Error ReadRecord(std::string_view text, std::span<const TextField> fields) {
  const Byte first = FirstByte(text);
  if (first != '{') {
    // A syntax error takes precedence over the wrong kind of value.
    if (auto err = CheckSyntax(text)) return err;
    return NotAnObjectError(first, "a record");
  }
  RecordReader reader(fields);
  if (auto err = Parser(text).Run(reader)) return err;
  reader.Commit();
  return reader.error;
}

}  // namespace platform::json
