/*
 * Turns a Range header into clipped start and length pairs, judges whether the set is worth
 * answering piecewise, and describes the multipart body that carries several ranges. ParseRange
 * comes first, as SendWholeInstead and ContentRange rely on its ranges being non-empty and inside
 * the content. Byteranges then works out the exact body length up front by building each part head
 * once, and the sender later calls the same AppendHead and AppendTail, so the announced length and
 * the bytes sent agree.
 */
#include "platform/http/Ranges.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

#include "platform/text/Ascii.hpp"
#include "platform/text/Hex.hpp"
#include "platform/text/Random.hpp"

namespace platform::http {
namespace {

// A signed decimal 64-bit integer ("+" or "-" allowed in front); false on any other text or overflow.
bool ParseInt64(std::string_view s, std::int64_t& out) {
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no "+", and no "-" for an unsigned
  // type; a second sign, as in "+-5", therefore fails below.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first non-digit, so the end pointer must be checked too: "12x"
  // is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic below avoids
  // the signed overflow that this value would cause.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  if (v > limit) return false;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// a + b for non-negative a and b, held at the largest value instead of overflowing.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  return b > std::numeric_limits<std::int64_t>::max() - a ? std::numeric_limits<std::int64_t>::max() : a + b;
}

}  // namespace

// Walks the comma-separated list once. With a size of 10, "bytes=0-4,-3" gives {0, 5} and {7, 3}.
// Empty list elements are skipped, and a syntax error in any element discards the ranges already
// collected.
ParsedRanges ParseRange(std::string_view s, std::int64_t size) {
  ParsedRanges out;
  if (s.empty()) return out;
  constexpr std::string_view kUnit = "bytes=";
  if (!s.starts_with(kUnit)) return {{}, RangeError::kInvalid};
  s.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = text::TrimFieldSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return {{}, RangeError::kInvalid};
      std::string_view first = text::TrimFieldSpace(ra.substr(0, dash));
      std::string_view last = text::TrimFieldSpace(ra.substr(dash + 1));
      ByteRange r;
      bool keep = true;
      if (first.empty()) {
        // A suffix range: the final `last` bytes (RFC 7233 section 2.1).
        std::int64_t n = 0;
        // The test for a leading "-" is needed besides n < 0: in "--0" the suffix "-0" parses as
        // zero and would otherwise pass.
        if (last.empty() || last.front() == '-' || !ParseInt64(last, n) || n < 0) return {{}, RangeError::kInvalid};
        // A suffix longer than the content selects all of it, which also keeps the start from
        // going negative.
        if (n > size) n = size;
        r.start = size - n;
        r.length = n;
        // A suffix of no bytes selects nothing (RFC 7233 section 2.1: unsatisfiable).
        if (n == 0) {
          noOverlap = true;
          keep = false;
        }
      } else {
        std::int64_t i = 0;
        if (!ParseInt64(first, i) || i < 0) return {{}, RangeError::kInvalid};
        if (i >= size) {
          // Starts past the end: does not overlap the content.
          noOverlap = true;
          keep = false;
        } else {
          r.start = i;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            std::int64_t j = 0;
            if (!ParseInt64(last, j) || r.start > j) return {{}, RangeError::kInvalid};
            // The last position is inclusive, so it is clipped to size - 1: "5-99" of 10 bytes
            // becomes start 5, length 5.
            if (j >= size) j = size - 1;
            r.length = j - r.start + 1;
          }
        }
      }
      if (keep && !out.tooMany) {
        if (out.ranges.size() == kMaxRanges) {
          // The flag stays set and stops further storing, while the loop goes on so that a later
          // syntax error is still reported.
          out.tooMany = true;
          out.ranges = {};
        } else {
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One satisfiable range is enough to avoid this error; the ranges past the end are then simply
  // left out.
  if (noOverlap && out.ranges.empty() && !out.tooMany) return {{}, RangeError::kNoOverlap};
  return out;
}

std::string_view RangeErrorText(RangeError e) {
  switch (e) {
    case RangeError::kNone: return "";
    case RangeError::kInvalid: return "invalid range";
    case RangeError::kNoOverlap: return "invalid range: failed to overlap";
  }
  return "";
}

std::int64_t SumRangesSize(const std::vector<ByteRange>& ranges) {
  std::int64_t sum = 0;
  for (const auto& r : ranges) {
    // Compares against the room left before adding, so the sum itself can't overflow.
    if (r.length > std::numeric_limits<std::int64_t>::max() - sum) return std::numeric_limits<std::int64_t>::max();
    sum += r.length;
  }
  return sum;
}

std::string ContentRange(const ByteRange& r, std::int64_t size) {
  std::string out = "bytes ";
  out.append(std::to_string(r.start)).push_back('-');
  // The last position is inclusive, so the range must hold at least one byte: {7, 3} of 10 gives
  // "bytes 7-9/10".
  out.append(std::to_string(r.start + r.length - 1)).push_back('/');
  out.append(std::to_string(size));
  return out;
}

std::string RandomBoundary() {
  unsigned char raw[30];
  if (!text::FillRandom(raw, sizeof raw)) {
    std::random_device rd;  // a kernel without getrandom(2)
    for (unsigned char& b : raw) b = static_cast<unsigned char>(rd());
  }
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool SendWholeInstead(const ParsedRanges& parsed, std::int64_t size) {
  if (parsed.tooMany || SumRangesSize(parsed.ranges) > size) return true;
  // Fewer than three ranges can't contain more than two overlapping ones.
  if (parsed.ranges.size() < 3) return false;
  // Ranges in order of their start: each run of ranges that overlap one another counts whole.
  std::vector<ByteRange> sorted = parsed.ranges;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::size_t overlapping = 0;
  std::size_t run = 1;
  std::int64_t end = sorted[0].start + sorted[0].length;
  // Runs one index past the end so that the last run is counted as well. `end` is exclusive, so
  // ranges that merely touch do not overlap.
  for (std::size_t i = 1; i <= sorted.size(); ++i) {
    if (i < sorted.size() && sorted[i].start < end) {
      ++run;
      // A short range nested in a longer one must not pull the end back.
      end = std::max(end, sorted[i].start + sorted[i].length);
      continue;
    }
    // A range on its own adds nothing. {0, 5}, {3, 4}, {6, 2} form one run of three and send the
    // whole; a single overlapping pair counts two and does not.
    if (run > 1) overlapping += run;
    if (overlapping > 2) return true;
    if (i < sorted.size()) {
      run = 1;
      end = sorted[i].start + sorted[i].length;
    }
  }
  return false;
}

// contentType_ reads the member boundary_, which is declared earlier and so already initialized;
// the parameter has been moved from by then.
Byteranges::Byteranges(std::vector<ByteRange> ranges, std::string partType, std::int64_t size, std::string boundary)
    : ranges_(std::move(ranges)),
      partType_(std::move(partType)),
      size_(size),
      boundary_(std::move(boundary)),
      contentType_("multipart/byteranges; boundary=" + boundary_) {
  // The heads are made once here to count them, and dropped: one at a time, in one buffer.
  std::string head;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    head.clear();
    AppendHead(i, head);
    // Saturating: ranges of a file of nearly 2^63 bytes must not overflow the body's length.
    length_ = SaturatingAdd(SaturatingAdd(length_, static_cast<std::int64_t>(head.size())), ranges_[i].length);
  }
  head.clear();
  AppendTail(head);
  length_ = SaturatingAdd(length_, static_cast<std::int64_t>(head.size()));
}

void Byteranges::AppendHead(std::size_t i, std::string& out) const {
  // The line break before a delimiter ends the preceding range's bytes, so the first part goes
  // without it.
  if (i > 0) out.append("\r\n");
  out.append("--").append(boundary_).append("\r\n");
  out.append("Content-Range: ").append(ContentRange(ranges_[i], size_)).append("\r\n");
  out.append("Content-Type: ").append(partType_).append("\r\n\r\n");
}

void Byteranges::AppendTail(std::string& out) const { out.append("\r\n--").append(boundary_).append("--\r\n"); }

}  // namespace platform::http
