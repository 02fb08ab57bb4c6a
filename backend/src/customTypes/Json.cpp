#include "customTypes/Json.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/json/Record.hpp"
#include "platform/json/Writer.hpp"
#include "platform/text/Ascii.hpp"

namespace customTypes {
namespace {

using platform::json::AppendInteger;
using platform::json::AppendString;

void AppendLogStruct(std::string& out, const LogStruct& m) {
  out += "{\"id\":";
  AppendInteger(out, m.Id);
  out += ",\"date\":";
  AppendString(out, m.Date);
  out += ",\"type\":";
  AppendInteger(out, m.Type);
  out += ",\"text\":";
  AppendString(out, m.Text);
  out += '}';
}

// The request's keys, in declaration order.
constexpr std::array<std::string_view, 3> kRequestKeys{"method", "controller", "data"};

// Bytes that stand for themselves inside a JSON string and need no UTF-8 check: printable ASCII
// and DEL, without the quotation mark and the reverse solidus.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The first byte at or after p that is not plain (or end): eight bytes at a time where it can.
inline const char* SkipPlain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      const std::uint64_t quote = v ^ (kOnes * '"');
      const std::uint64_t backslash = v ^ (kOnes * '\\');
      // A high bit in each byte below 0x20 or from 0x80 on, and in each quotation mark or reverse
      // solidus; exact for the lowest such byte, which is the one looked for.
      const std::uint64_t stop = (((v - kOnes * 0x20) | v) & kHighs) | ((quote - kOnes) & ~quote & kHighs) |
                                 ((backslash - kOnes) & ~backslash & kHighs);
      if (stop != 0) return p + std::countr_zero(stop) / 8;
      p += 8;
    }
  }
  while (p != end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// JSON's white space (space, tab, line feed, carriage return) skipped; all of it lies at or below
// the space, which the bytes that usually follow do not.
inline const char* SkipSpace(const char* p, const char* end) {
  while (p != end && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

// A string of plain bytes at p: its content, with p moved past its closing quotation mark; false
// for anything else.
inline bool PlainString(const char*& p, const char* end, std::string_view& out) {
  if (p == end || *p != '"') return false;
  const char* const start = ++p;
  p = SkipPlain(p, end);
  if (p == end || *p != '"') return false;
  out = std::string_view(start, static_cast<std::size_t>(p - start));
  ++p;
  return true;
}

// The field a key fills: the one whose key equals it, else the first equal to it ignoring case.
int RequestField(std::string_view key) {
  // The three keys differ in length: a key can equal only the one of its own length.
  static_assert(kRequestKeys[0].size() == 6 && kRequestKeys[1].size() == 10 && kRequestKeys[2].size() == 4);
  switch (key.size()) {
    case 6:
      if (key == kRequestKeys[0]) return 0;
      break;
    case 10:
      if (key == kRequestKeys[1]) return 1;
      break;
    case 4:
      if (key == kRequestKeys[2]) return 2;
      break;
    default: break;
  }
  for (std::size_t i = 0; i < kRequestKeys.size(); ++i)
    if (platform::text::EqualFold(key, kRequestKeys[i])) return static_cast<int>(i);
  return -1;
}

// A request as pages send it, read in one pass: an object whose members are all strings, keys and
// texts of plain bytes only (no escape, nothing outside ASCII). Every other text (another value
// type, an escape, a byte that needs decoding, any syntax error) is left to the general reader,
// which applies every reading rule: false, with nothing filled. For a text of this shape both give
// the same record (the last string of a field wins) and no error.
bool ReadPlainRequest(std::string_view text, IncomeMessage& into) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::array<std::string_view, 3> values;
  unsigned filled = 0;  // a bit per field
  p = SkipSpace(p, end);
  if (p == end || *p != '{') return false;
  p = SkipSpace(p + 1, end);
  if (p != end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      std::string_view key, value;
      if (!PlainString(p, end, key)) return false;
      p = SkipSpace(p, end);
      if (p == end || *p != ':') return false;
      p = SkipSpace(p + 1, end);
      if (!PlainString(p, end, value)) return false;
      if (const int field = RequestField(key); field >= 0) {
        values[static_cast<std::size_t>(field)] = value;
        filled |= 1u << field;
      }
      p = SkipSpace(p, end);
      if (p == end) return false;
      const char next = *p++;
      if (next == '}') break;
      if (next != ',') return false;
      p = SkipSpace(p, end);
    }
  }
  if (SkipSpace(p, end) != end) return false;
  if (filled & 1u) into.Method.assign(values[0]);
  if (filled & 2u) into.Controller.assign(values[1]);
  if (filled & 4u) into.Data.assign(values[2]);
  return true;
}

}  // namespace

platform::Error Read(std::string_view text, IncomeMessage& into) {
  if (ReadPlainRequest(text, into)) return platform::Error{};
  const std::array<platform::json::TextField, 3> fields{{
      {kRequestKeys[0], &into.Method},
      {kRequestKeys[1], &into.Controller},
      {kRequestKeys[2], &into.Data},
  }};
  return platform::json::ReadRecord(text, fields);
}

std::string Write(const ErrorMessage& m) {
  std::string out = "{\"status\":{\"Code\":";
  AppendInteger(out, m.Status.Code);
  out += ",\"info\":";
  AppendString(out, m.Status.Info);
  out += "},\"error\":{\"code\":";
  AppendInteger(out, m.Error.Code);
  out += ",\"message\":";
  AppendString(out, m.Error.Message);
  out += ",\"from\":";
  AppendString(out, m.Error.From);
  out += "}}";
  return out;
}

LogMessageWriter::LogMessageWriter(std::string_view controller, std::size_t reserve) {
  out_.reserve(reserve);
  out_ += "{\"controller\":";
  AppendString(out_, controller);
  out_ += ",\"data\":";
}

void LogMessageWriter::Add(const LogStruct& entry) {
  out_ += any_ ? ',' : '[';
  any_ = true;
  AppendLogStruct(out_, entry);
}

std::string LogMessageWriter::Finish() && {
  out_ += any_ ? "]}" : "null}";
  return std::move(out_);
}

}  // namespace customTypes
