// libFuzzer target for the Range header parser. The first byte picks the size of the content (small,
// typical, the largest there is, or the next eight bytes); the rest is the header. Every range must
// lie inside the content and hold at least one byte, a failed parse must give no ranges, no more than
// the most allowed are kept, the ranges written back as a header must parse to the same ranges, and
// the multipart body made part by part must add up to the length announced for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/http/Ranges.hpp"

using namespace platform::http;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::int64_t length = 0;
  std::size_t skip = 1;
  switch (data[0] % 4) {
    case 0: length = data[0] / 4; break;  // 0 to 63
    case 1: length = 1000; break;
    case 2: length = kMax; break;
    default:
      if (size >= 9) {
        std::uint64_t raw = 0;
        std::memcpy(&raw, data + 1, 8);
        length = static_cast<std::int64_t>(raw >> 1);
        skip = 9;
      }
  }
  const std::string_view header(reinterpret_cast<const char*>(data + skip), size - skip);

  ParsedRanges parsed = ParseRange(header, length);
  if (parsed.error != RangeError::kNone) {
    Check(parsed.ranges.empty());
    Check(!RangeErrorText(parsed.error).empty());
    return 0;
  }
  Check(!header.empty() || parsed.ranges.empty());
  Check(parsed.ranges.size() <= kMaxRanges);
  Check(!parsed.tooMany || parsed.ranges.empty());
  std::string canonical = "bytes=";
  for (const ByteRange& r : parsed.ranges) {
    Check(r.start >= 0 && r.start < length && r.length >= 1 && r.length <= length - r.start);
    if (canonical.size() > 6) canonical += ',';
    canonical += std::to_string(r.start) + '-' + std::to_string(r.start + r.length - 1);
    const std::string cr = ContentRange(r, length);
    Check(cr == "bytes " + std::to_string(r.start) + '-' + std::to_string(r.start + r.length - 1) + '/' +
                    std::to_string(length));
  }
  if (parsed.ranges.empty()) return 0;
  ParsedRanges again = ParseRange(canonical, length);
  Check(again.error == RangeError::kNone && again.ranges == parsed.ranges);

  // The file handler sends a multipart body only for a set it does not answer whole.
  const std::int64_t sum = SumRangesSize(parsed.ranges);
  Check(sum >= 1);
  if (SendWholeInstead(parsed, length)) return 0;
  Check(sum <= length);
  if (parsed.ranges.size() < 2) return 0;
  const std::string boundary(60, 'b');
  Byteranges body(parsed.ranges, "text/plain", length, boundary);
  Check(body.count() == parsed.ranges.size());
  __int128 total = sum;
  std::string piece;
  for (std::size_t i = 0; i < body.count(); ++i) {
    piece.clear();
    body.AppendHead(i, piece);
    Check(piece.find("Content-Range: " + ContentRange(parsed.ranges[i], length) + "\r\n") != std::string::npos);
    total += static_cast<__int128>(piece.size());
  }
  piece.clear();
  body.AppendTail(piece);
  Check(piece == "\r\n--" + boundary + "--\r\n");
  total += static_cast<__int128>(piece.size());
  Check(body.length() == (total > kMax ? kMax : total));  // held at the largest length, never overflowing
  return 0;
}
