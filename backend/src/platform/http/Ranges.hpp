#pragma once
// Byte ranges of RFC 7233: the Range header of a request, Content-Range values, which range sets
// are worth answering, and a multipart/byteranges body made part by part.
#include <cstddef>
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

// The most ranges a request may ask for in one answer; a set with more is answered whole.
constexpr std::size_t kMaxRanges = 1000;

struct ParsedRanges {
  std::vector<ByteRange> ranges;  // empty when the header is absent or empty, or when `tooMany`
  RangeError error = RangeError::kNone;
  bool tooMany = false;  // more than kMaxRanges satisfiable ranges: none are kept
};

// Parses a Range header value against a representation of `size` bytes. Only the "bytes" unit is
// known. Ranges are clipped to the content, kept in the order given, neither merged nor sorted. At
// most kMaxRanges are kept, whatever the header's length; the rest of the header is still checked.
ParsedRanges ParseRange(std::string_view header, std::int64_t size);

// Whether a range set is answered with the whole representation instead (RFC 9110 section 14.2
// lets a server ignore a Range header): more than kMaxRanges ranges, more than two ranges that
// overlap another one of the set, or ranges that add up to more than the representation.
bool SendWholeInstead(const ParsedRanges& parsed, std::int64_t size);

// The text of the answer to a failed parse: "invalid range" or "invalid range: failed to overlap".
std::string_view RangeErrorText(RangeError e);

// The sum of the ranges' lengths (saturating).
std::int64_t SumRangesSize(const std::vector<ByteRange>& ranges);

// "bytes FIRST-LAST/SIZE".
std::string ContentRange(const ByteRange& r, std::int64_t size);

// A fresh random boundary for a multipart body: 60 hexadecimal digits.
std::string RandomBoundary();

// A multipart/byteranges body (RFC 7233 appendix A), described rather than laid out: before each
// range its part head (delimiter, Content-Range, Content-Type, blank line), after the last one the
// closing delimiter. The heads are made one at a time as the body is sent; the length is exact.
class Byteranges {
 public:
  Byteranges(std::vector<ByteRange> ranges, std::string partType, std::int64_t size, std::string boundary);

  const std::string& contentType() const { return contentType_; }  // "multipart/byteranges; boundary=B"
  std::int64_t length() const { return length_; }                  // the whole body's length
  std::size_t count() const { return ranges_.size(); }
  const ByteRange& range(std::size_t i) const { return ranges_[i]; }

  // Appends the head of part `i`, or the closing delimiter.
  void AppendHead(std::size_t i, std::string& out) const;
  void AppendTail(std::string& out) const;

 private:
  std::vector<ByteRange> ranges_;
  std::string partType_;
  std::int64_t size_;
  std::string boundary_;
  std::string contentType_;
  std::int64_t length_ = 0;
};

}  // namespace platform::http
