// libFuzzer target for the HTTP date reader of the conditional requests. The input is read as a date
// in each of the three forms; a date that reads must write as an IMF-fixdate that reads back to the
// same second. The first eight bytes, taken as a time, must also write and read back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/text/HttpDate.hpp"

using platform::text::HttpDate;
using platform::text::ParseHttpDate;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The times whose year has four digits: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirst = -62167219200;
constexpr std::int64_t kLast = 253402300799;

void RoundTrip(std::int64_t t) {
  if (t < kFirst || t > kLast) return;
  const std::string text = HttpDate(t);
  Check(text.size() == 29);
  auto back = ParseHttpDate(text);
  Check(back && *back == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = ParseHttpDate(text)) RoundTrip(*t);
  if (size >= 8) {
    std::int64_t t = 0;
    std::memcpy(&t, data, 8);
    RoundTrip(t % (kLast + 1));
    (void)HttpDate(t);  // any time writes without fault, even one no calendar can show
  }
  return 0;
}
