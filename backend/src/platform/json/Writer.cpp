#include "platform/json/Writer.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/json/Text.hpp"

namespace platform::json {

void AppendString(std::string& out, std::string_view text) {
  using namespace detail;
  static constexpr char hex[] = "0123456789abcdef";
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  const Byte* run = p;  // bytes written as they are
  auto flush = [&](const Byte* upTo) { out.append(reinterpret_cast<const char*>(run), upTo - run); };
  out.push_back('"');
  for (;;) {
    const Byte* q = FindSpecial(
        p, end,
        [](std::uint64_t w) {
          return BytesEqual(w, '"') | BytesEqual(w, '\\') | BytesBelow(w, 0x20) | BytesEqual(w, '<') |
                 BytesEqual(w, '>') | BytesEqual(w, '&') | BytesHigh(w);
        },
        [](Byte c) { return c == '"' || c == '\\' || c < 0x20 || c == '<' || c == '>' || c == '&' || c >= 0x80; });
    if (q == end) break;
    const Byte c = *q;
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(q, end);
      // U+2028 and U+2029 end lines in JavaScript source.
      const bool lineSeparator = n == 3 && q[0] == 0xE2 && q[1] == 0x80 && (q[2] == 0xA8 || q[2] == 0xA9);
      if (n != 0 && !lineSeparator) {
        p = q + n;
        continue;
      }
      flush(q);
      if (lineSeparator) {
        out.append(q[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p = q + 3;
      } else {
        out.append("\\ufffd", 6);
        p = q + 1;
      }
      run = p;
      continue;
    }
    flush(q);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {  // the other control characters, and < > & so that the text is safe inside HTML
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(escape, 6);
      }
    }
    p = q + 1;
    run = p;
  }
  flush(end);
  out.push_back('"');
}

void AppendNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out.append("null", 4);
    return;
  }
  // The shortest round-trip digits come from the scientific form "-d.ddde+xx"; they are then laid
  // out by the rules above.
  char buffer[32];
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
  const char* p = buffer;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;
  const bool negativeExponent = *p == '-';
  ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);
  if (negativeExponent) exponent = -exponent;

  if (negative) out.push_back('-');
  const double magnitude = std::fabs(number);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    if (exponent < 0) {
      out.append("0.", 2);
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
    } else if (count <= exponent + 1) {
      out.append(digits, count);
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
      out.append(digits, exponent + 1);
      out.push_back('.');
      out.append(digits + exponent + 1, count - exponent - 1);
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  out.push_back(negativeExponent ? '-' : '+');
  char e[8];
  out.append(e, std::to_chars(e, e + sizeof e, negativeExponent ? -exponent : exponent).ptr);
}

void AppendInteger(std::string& out, std::int64_t number) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
}

namespace {

// Writes with its own stack of open containers instead of recursion.
void AppendValue(std::string& out, const Value& root) {
  struct Frame {
    const Array* array;
    std::size_t index;
    const Object* object;
    Object::const_iterator member;
  };
  std::vector<Frame> open;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Kind::Null: out.append("null", 4); break;
      case Kind::Bool: v->AsBool() ? out.append("true", 4) : out.append("false", 5); break;
      case Kind::Number: AppendNumber(out, v->AsNumber()); break;
      case Kind::String: AppendString(out, v->AsString()); break;
      case Kind::Array: {
        const Array& a = v->AsArray();
        if (a.empty()) {
          out.append("[]", 2);
          break;
        }
        out.push_back('[');
        open.push_back({&a, 0, nullptr, {}});
        v = &a.front();
        continue;
      }
      case Kind::Object: {
        const Object& o = v->AsObject();
        if (o.empty()) {
          out.append("{}", 2);
          break;
        }
        out.push_back('{');
        AppendString(out, o.begin()->first);
        out.push_back(':');
        open.push_back({nullptr, 0, &o, o.begin()});
        v = &o.begin()->second;
        continue;
      }
    }
    // A value is complete: go on with the next one of the innermost open container.
    for (;;) {
      if (open.empty()) return;
      Frame& f = open.back();
      if (f.array) {
        if (++f.index < f.array->size()) {
          out.push_back(',');
          v = &(*f.array)[f.index];
          break;
        }
        out.push_back(']');
      } else {
        if (++f.member != f.object->end()) {
          out.push_back(',');
          AppendString(out, f.member->first);
          out.push_back(':');
          v = &f.member->second;
          break;
        }
        out.push_back('}');
      }
      open.pop_back();
    }
  }
}

}  // namespace

std::string WriteValue(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

std::string WriteObject(const Object& object) {
  std::string out;
  if (object.empty()) return "{}";
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, key);
    out.push_back(':');
    AppendValue(out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace platform::json
