#pragma once
// The header fields of a received request head, held as the bytes they arrived in ("Name: value\r\n"
// lines one after another) and one byte of index per field: the length of its line. A head of
// N bytes and F fields costs N + F bytes (a line longer than 255 bytes costs 4 more), whatever
// its shape; nothing is held per field beyond that.
//
// Every head holds its first 4 KiB freely, and up to 16 KiB freely while all heads' free parts
// together stay within 32 MiB; what a head holds beyond its free part (buffer and index) is drawn
// both from the heads' own budget of 64 MiB and from the process memory budget, so that many large
// heads at once (finished or not), or very many middling ones, cannot take the process's memory nor
// all of the process budget: a head that would pass either is refused as too large.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/MemoryBudget.hpp"

namespace platform::http {

class HeadBudget {
 public:
  // What each head holds without drawing on anything.
  static constexpr std::size_t kAlwaysFree = 4 * 1024;
  // What each head may hold without drawing on the process budget, while the free parts allow.
  static constexpr std::size_t kFirst = 16 * 1024;
  // What all heads' free parts beyond their first 4 KiB may hold together.
  static constexpr std::size_t kFreeTotal = 32u * 1024 * 1024;
  // What all heads together may draw beyond their free parts.
  static constexpr std::size_t kTotal = 64u * 1024 * 1024;

  // What the heads of the process hold now of their shared free part.
  static std::size_t FreeHeld();
  // What they draw now beyond their free parts (on both budgets alike).
  static std::size_t Used();
};

class HeadBytes {
 public:
  HeadBytes() = default;
  ~HeadBytes();
  HeadBytes(HeadBytes&& o) noexcept;
  HeadBytes& operator=(HeadBytes&& o) noexcept;
  // A copy holds its bytes exactly and draws nothing on the budget.
  HeadBytes(const HeadBytes& o);
  HeadBytes& operator=(const HeadBytes& o);

  // Room for `n` more bytes when the budget allows it (a hint: the bytes may not all come).
  void Reserve(std::size_t n);
  // Appends bytes; false, with nothing appended, when holding them would pass the budget.
  bool Append(std::string_view bytes);
  // Drops every byte from `size` on.
  void Truncate(std::size_t size) {
    if (size < size_) size_ = size;
  }
  // Marks the bytes from the end of the last field to the end as one more field line (its CRLF
  // included); false when its index entry would pass the budget.
  bool AddField();
  // The head is complete: memory beyond what it holds is given back.
  void Finish();

  std::string_view bytes() const { return {buf_, size_}; }
  char* data() { return buf_; }
  std::size_t size() const { return size_; }
  // The end of the last field line: where the next line starts.
  std::size_t fieldsEnd() const { return fieldsEnd_; }
  std::size_t fieldCount() const { return lens_.size(); }
  // Bytes held for the head, its index included (for tests and figures).
  std::size_t footprint() const;

  // A field line stops showing in ForEach (its bytes stay).
  void Hide(std::size_t field);

  // Calls f(field, line) for every shown field in received order, `line` without its CRLF, its
  // first byte at offset `line.data() - bytes().data()`. f returns false to stop.
  template <class F>
  void ForEach(F&& f) const {
    std::size_t pos = 0, longAt = 0, hiddenAt = 0;
    for (std::size_t i = 0; i < lens_.size(); ++i) {
      std::size_t len = lens_[i] != 0 ? lens_[i] : longLens_[longAt++];
      const std::size_t at = pos;
      pos += len;
      if (hiddenAt < hidden_.size() && hidden_[hiddenAt] == i) {
        ++hiddenAt;
        continue;
      }
      if (!f(i, std::string_view(buf_ + at, len - 2))) return;
    }
  }

  // A field line's name and value (its blanks around the value left out).
  static std::string_view NameOf(std::string_view line) {
    const void* colon = std::memchr(line.data(), ':', line.size());
    return colon ? line.substr(0, static_cast<std::size_t>(static_cast<const char*>(colon) - line.data())) : line;
  }
  static std::string_view ValueOf(std::string_view line);
  // Whether the line's name is `name`, without regard to ASCII case.
  static bool NameIs(std::string_view line, std::string_view name);
  // The name of the line starting at `offset` (as given by ForEach).
  std::string_view NameAt(std::size_t offset) const {
    const void* colon = std::memchr(buf_ + offset, ':', size_ - offset);
    return {buf_ + offset, static_cast<std::size_t>(static_cast<const char*>(colon) - (buf_ + offset))};
  }
  // The line starting at `offset` (as given by ForEach), without its CRLF.
  std::string_view LineAt(std::size_t offset) const {
    const void* cr = std::memchr(buf_ + offset, '\r', size_ - offset);
    return {buf_ + offset, static_cast<std::size_t>(static_cast<const char*>(cr) - (buf_ + offset))};
  }

 private:
  bool Grow(std::size_t bytes, std::size_t index);
  bool Charge(std::size_t bytesCap, std::size_t indexCap);
  void Free();
  void GiveDraws();
  bool Draw(std::size_t n);

  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::size_t fieldsEnd_ = 0;
  std::vector<std::uint8_t> lens_;         // each field's line length; 0: the next of longLens_
  std::vector<std::uint32_t> longLens_;    // lines of 256 bytes or more
  std::vector<std::uint32_t> hidden_;      // fields not shown, ascending
  std::size_t freePart_ = 0;   // of the shared free part (beyond the first 4 KiB)
  platform::BudgetShare share_;
};

}  // namespace platform::http
