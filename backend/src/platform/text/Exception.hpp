#pragma once
// The text of a caught exception, as the logger lines of the loops show it.
#include <exception>
#include <stdexcept>
#include <string>

namespace platform::text {

// what() of a std::exception, "unknown exception" for anything else; empty for no exception.
std::string ExceptionText(std::exception_ptr e);

// A failure that ends a request on purpose, carrying the calls that led to it: the trace is taken
// where the error is made (at most 64 frames, at most 64 KiB of text).
class TracedError : public std::runtime_error {
 public:
  explicit TracedError(const std::string& what);
  // The whole text (what() stops at a NUL byte, which a file name from a request may hold).
  const std::string& text() const { return text_; }
  const std::string& trace() const { return trace_; }

 private:
  std::string text_;
  std::string trace_;
};

// The trace a TracedError carries, one frame a line, each line ending in "\n"; empty for any other
// exception and for no exception.
std::string ExceptionTrace(std::exception_ptr e);

}  // namespace platform::text
