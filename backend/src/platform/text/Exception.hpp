#pragma once
// The text of a caught exception, as the logger lines of the loops show it.
#include <exception>
#include <string>

namespace platform::text {

// what() of a std::exception, "unknown exception" for anything else; empty for no exception.
std::string ExceptionText(std::exception_ptr e);

}  // namespace platform::text
