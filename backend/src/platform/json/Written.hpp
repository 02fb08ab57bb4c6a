#pragma once
// Reading a JSON object straight into its written form (Writer.hpp), with one member to be set:
// the backend's reply, read once, checked and merged without a tree of values.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.hpp"

namespace platform::json {

// An object read and written at once by the writing rules (Writer.hpp), with its top-level
// members kept apart so that one can be set before the object is put together (Join). Nested
// objects are already written, keys sorted and a repeated key's last value kept. No tree of values
// is built: memory is the written form, the decoded top-level keys and 32 bytes per top-level member
// (plus, while a nested object whose keys came out of order is put in order, one copy of it).
struct WrittenObject {
  struct Member {
    std::size_t keyBegin, keyEnd;    // the decoded key, in keys (in text while keys is empty)
    std::size_t spanBegin, spanEnd;  // the written member ("key":value), in text
  };
  std::string text;
  // The decoded keys, when some key was written with an escape. Empty when the keys are the text's
  // own bytes (or all empty, and then any text gives them alike).
  std::string keys;
  std::vector<Member> members;  // in ascending byte order of their keys, each key once

  std::string_view Key(const Member& m) const {
    return std::string_view(keys.empty() ? text : keys).substr(m.keyBegin, m.keyEnd - m.keyBegin);
  }

  // The object with the member `key` set to the written `value` (added, or replacing the one of
  // exactly that key), as one text.
  std::string Join(std::string_view key, std::string_view writtenValue) const;
  // The most bytes Join can give for that member (what it allocates).
  std::size_t JoinedSize(std::string_view key, std::string_view writtenValue) const;
};

// What the written form of an object may hold: the bound of a backend's reply body.
inline constexpr std::size_t kMaxWritten = std::size_t{256} << 20;

// Reads a generic object as ReadObject does, with the same verdict for every text, into its written
// form: Join gives what WriteObject gives for the object that ReadObject reads with that member set.
// Nested objects whose keys are out of order are put in order by copying; a text that would make
// that copying exceed 32 times its own size plus 1 GiB (objects out of order nested thousands of
// levels deep around large contents) is refused with an error rather than hold its loop for long.
//
// A text whose members are already in written form (compact, keys sorted, numbers and escapes as
// the writer makes them: what most backends send) is checked in one pass without decoding or
// copying anything, and is itself the written form: ReadWrittenKeeping then keeps the text itself
// as `text` (without a copy; `text` is left empty), and leaves it as it was otherwise.
//
// A written form that would pass `limit` bytes (a text with many characters to escape) is not
// made: the error is TooLargeWritten(limit), given once the whole text is read and found valid,
// and the written form never holds more than `limit` bytes on the way.
platform::Error ReadWritten(std::string_view text, std::optional<WrittenObject>& out,
                            std::size_t limit = kMaxWritten);
platform::Error ReadWrittenKeeping(std::string&& text, std::optional<WrittenObject>& out,
                                   std::size_t limit = kMaxWritten);

// "reply larger than 256 MiB as written" (or the limit in bytes), and the test for it.
std::string TooLargeWritten(std::size_t limit);
bool IsTooLargeWritten(const platform::Error& err);

}  // namespace platform::json
