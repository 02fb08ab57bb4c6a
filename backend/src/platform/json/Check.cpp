/*
 * Judges a text without building anything from it. The parser walks the whole text and calls a
 * handler that returns null for strings and keys, so they are checked but not decoded. A syntax
 * error therefore wins over the verdicts on number size and on the kind of value.
 */
#include "platform/json/Check.hpp"

#include <string>

#include "platform/json/Number.hpp"
#include "platform/json/Parser.hpp"
#include "platform/json/Reader.hpp"

namespace platform::json {
namespace detail {
namespace {

// Checks only; optionally also that every number fits in a double.
class Checker {
 public:
  explicit Checker(bool checkNumbers) : checkNumbers_(checkNumbers) {}
  platform::Error error;

  void Null() {}
  void Bool(bool) {}
  void Number(const char* begin, const char* end) {
    // The first number too large is kept while parsing goes on, so a later syntax error is still
    // found.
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

// Relies on text that passed the grammar: a first byte not listed is then '-' or a digit.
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

}  // namespace

platform::Error CheckSyntax(std::string_view text) {
  Checker checker(false);
  return Parser(text).Run(checker);
}

platform::Error NotAnObjectError(Byte first, const char* into) {
  if (first == 'n') return std::nullopt;
  return std::string("json: cannot read ") + KindName(first) + " into " + into;
}

}  // namespace detail

using namespace detail;

platform::Error CheckObject(std::string_view text) {
  const Byte first = FirstByte(text);
  // Number sizes count only inside an object: [1e999] is reported as an array, not as too large.
  Checker checker(first == '{');
  if (auto err = Parser(text).Run(checker)) return err;
  if (first == '{') return checker.error;
  return NotAnObjectError(first, "an object");
}

}  // namespace platform::json
