/*
 * Reads boolean command-line options into a list the caller declares, and formats their usage
 * text. Parse walks the arguments once, splits each into a name and an optional value, looks the
 * name up in the list and writes the result into the matching entry. It returns at the first
 * problem, so flags set by earlier arguments keep their new values even when the outcome is Error.
 */
#include "platform/flags/Flags.hpp"

#include <cstdio>

#include "platform/text/Quote.hpp"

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

}  // namespace

Result Parse(std::vector<BoolFlag>& flags, const std::vector<std::string>& args) {
  for (const std::string& s : args) {
    if (s.size() < 2 || s[0] != '-') return {};  // a lone "-" or a non-option ends the options
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return {};  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    // After one or two dashes are removed, "---x" leaves "-x" and "-=1" leaves "=1"; neither holds
    // a usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::Error, "bad flag syntax: " + s};
    }
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-a=b=c" has the value "b=c". "-a=" has an empty value, which
    // ParseBool refuses, whereas a bare "-a" means true.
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
      // Reached only when the caller declared no flag of that name, so a declared "h" or "help"
      // acts as an ordinary flag.
      if (name == "help" || name == "h") return {Outcome::Help, {}};
      return {Outcome::Error, "flag provided but not defined: -" + name};
    }
    if (hasValue) {
      bool b = false;
      if (!ParseBool(value, b)) {
        return {Outcome::Error,
                "invalid boolean value " + platform::text::Quote(value) + " for -" + name + ": parse error"};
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
    // The sum is the length of the current line. "  -v" is 4 long and takes its usage after a tab;
    // a longer name puts the usage on the next line.
    out += (out.size() - out.rfind('\n') - 1 <= 4) ? "\t" : "\n    \t";
    out += f.usage + "\n";
  }
  return out;
}

}  // namespace platform::flags
