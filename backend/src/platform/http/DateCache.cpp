#include "platform/http/DateCache.hpp"

#include <array>
#include <string>

#include "platform/LoopState.hpp"
#include "platform/text/HttpDate.hpp"

namespace platform::http {

namespace {

struct Slot {
  std::int64_t sec = 0;
  std::string text;
};

// A few slots, replaced in turn: enough for the handful of distinct times one answer holds.
struct Dates {
  std::array<Slot, 4> slots;
  std::size_t next = 0;
};

}  // namespace

std::string_view CachedHttpDate(std::int64_t unixSec) {
  Dates& dates = LoopState::Current().Part<Dates>();
  for (const auto& s : dates.slots) {
    if (!s.text.empty() && s.sec == unixSec) return s.text;
  }
  Slot& s = dates.slots[dates.next];
  dates.next = (dates.next + 1) % dates.slots.size();
  s.sec = unixSec;
  s.text = text::HttpDate(unixSec);
  return s.text;
}

}  // namespace platform::http
