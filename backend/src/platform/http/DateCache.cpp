#include "platform/http/DateCache.hpp"

#include <array>
#include <string>

#include "platform/text/HttpDate.hpp"

namespace platform::http {

namespace {

struct Slot {
  std::int64_t sec = 0;
  std::string text;
};

}  // namespace

std::string_view CachedHttpDate(std::int64_t unixSec) {
  // A few slots, replaced in turn: enough for the handful of distinct times one answer holds.
  thread_local std::array<Slot, 4> slots;
  thread_local std::size_t next = 0;
  for (const auto& s : slots) {
    if (!s.text.empty() && s.sec == unixSec) return s.text;
  }
  Slot& s = slots[next];
  next = (next + 1) % slots.size();
  s.sec = unixSec;
  s.text = text::HttpDate(unixSec);
  return s.text;
}

}  // namespace platform::http
