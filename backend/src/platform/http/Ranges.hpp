#pragma once
// Byte ranges of RFC 7233: the Range header of a request, Content-Range values, and the layout of
// a multipart/byteranges body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  kNone,
  kInvalid,    // the header's syntax is wrong
  kNoOverlap,  // every range lies past the end of the content
};

struct ParsedRanges {
  std::vector<ByteRange> ranges;  // empty when the header is absent or empty
  RangeError error = RangeError::kNone;
};

// Parses a Range header value against a representation of `size` bytes. Only the "bytes" unit is
// known. Ranges are clipped to the content, kept in the order given, neither merged nor sorted.
ParsedRanges ParseRange(std::string_view header, std::int64_t size);

// The text of the answer to a failed parse: "invalid range" or "invalid range: failed to overlap".
std::string_view RangeErrorText(RangeError e);

// The sum of the ranges' lengths (saturating).
std::int64_t SumRangesSize(const std::vector<ByteRange>& ranges);

// "bytes FIRST-LAST/SIZE".
std::string ContentRange(const ByteRange& r, std::int64_t size);

// A fresh random boundary for a multipart body: 60 hexadecimal digits.
std::string RandomBoundary();

// A multipart/byteranges body (RFC 7233 appendix A): before each range its part head, after the
// last one the closing delimiter.
struct ByterangesLayout {
  std::string contentType;         // "multipart/byteranges; boundary=B"
  std::vector<std::string> heads;  // one per range: delimiter, Content-Range, Content-Type, blank line
  std::string tail;                // "\r\n--B--\r\n"
  std::int64_t length = 0;         // the whole body's length
};

ByterangesLayout LayoutByteranges(const std::vector<ByteRange>& ranges, std::string_view partType, std::int64_t size,
                                  const std::string& boundary);

}  // namespace platform::http
