#pragma once
// Standard output line printer and standard error logger. Every line goes out in one write(2),
// so lines of concurrent connections interleave only line by line.
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::console {

// Standard output: operands joined by exactly one blank, then a newline.
void Println(std::initializer_list<std::string_view> operands);

// Standard error: the local "YYYY/MM/DD HH:MM:SS " prefix, the message, and a newline when the
// message lacks one. Callers build the message in the line form (operands joined by one blank) or the
// plain form (label directly followed by the error text) as each line requires.
void Log(std::string_view message);

// Line form helper: operands joined by one blank.
std::string Join(std::initializer_list<std::string_view> operands);

// The logger's prefix for a given moment, in local time: "2026/12/15 09:16:00 ".
std::string LogPrefix(std::time_t when);

// Writes the whole text to the file descriptor, retrying short writes and EINTR.
void WriteAll(int fd, std::string_view text);

}  // namespace platform::console
