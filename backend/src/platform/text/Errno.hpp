#pragma once
// The system's reason for an error number, as our messages show it after a colon.
#include <string>

namespace platform::text {

// The untranslated reason with its first letter in lower case: "no such file or directory",
// "input/output error"; "errno N" for a number the system has no text for.
std::string ErrnoText(int err);

// The same, but a reason that starts with an acronym keeps it ("RFS specific error"): the form of
// the listener's and the connection's network error texts.
std::string ErrnoTextKeepAcronym(int err);

}  // namespace platform::text
