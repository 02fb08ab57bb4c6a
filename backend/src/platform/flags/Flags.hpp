#pragma once
// Command-line options: boolean options only, read left to right. "-name", "--name", "-name=value".
// Parsing stops at "--", at a lone "-" and at the first argument that does not begin with "-".
#include <string>
#include <vector>

namespace platform::flags {

struct BoolFlag {
  std::string name;
  std::string usage;
  bool value = false;
};

enum class Outcome { Ok, Help, Error };

struct Result {
  Outcome outcome = Outcome::Ok;
  std::string message;  // for Error: the line that names the problem
};

// Parses args (without the program name) into the flags. Nothing is printed.
Result Parse(std::vector<BoolFlag>& flags, const std::vector<std::string>& args);

// The usage text: "Usage of <program>:\n" and "  -<name>\t<usage>\n" per flag.
std::string Usage(const std::string& program, const std::vector<BoolFlag>& flags);

}  // namespace platform::flags
