#include "platform/flags/Flags.hpp"

#include <cstdio>

namespace platform::flags {

namespace {

bool ParseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte starts no valid one.
size_t DecodeRune(const std::string& s, size_t i, char32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) { r = c; return 1; }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    r = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    r = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string Quote(const std::string& value) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < value.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(value, i, r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(value[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if ((r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(value, i, n);
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

Result Parse(std::vector<BoolFlag>& flags, const std::vector<std::string>& args) {
  for (const std::string& s : args) {
    if (s.size() < 2 || s[0] != '-') return {};  // a lone "-" or a non-option ends the options
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return {};  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::Error, "bad flag syntax: " + s};
    }
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    BoolFlag* flag = nullptr;
    for (auto& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (!flag) {
      if (name == "help" || name == "h") return {Outcome::Help, {}};
      return {Outcome::Error, "flag provided but not defined: -" + name};
    }
    if (hasValue) {
      bool b = false;
      if (!ParseBool(value, b)) {
        return {Outcome::Error, "invalid boolean value " + Quote(value) + " for -" + name + ": parse error"};
      }
      flag->value = b;
    } else {
      flag->value = true;
    }
  }
  return {};
}

std::string Usage(const std::string& program, const std::vector<BoolFlag>& flags) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : flags) {
    out += "  -" + f.name;
    out += (out.size() - out.rfind('\n') - 1 <= 4) ? "\t" : "\n    \t";
    out += f.usage + "\n";
  }
  return out;
}

}  // namespace platform::flags
