#pragma once
// Reading and writing the gateway's records as JSON. Records are written compact, with every field
// in declaration order and nothing left out.
#include <string>
#include <string_view>

#include "customTypes/ErrorMessage.hpp"
#include "customTypes/IncomeMessage.hpp"
#include "customTypes/LogMessage.hpp"
#include "customTypes/LogStruct.hpp"
#include "platform/Error.hpp"

namespace customTypes {

// Fills the fields named in the text ("method", "controller", "data", in any case of ASCII
// letters). A text that is not JSON, or a top-level value that is not an object, fills nothing;
// a value that is not a string leaves its field as it was and makes the result an error.
platform::Error Read(std::string_view text, IncomeMessage& into);

std::string Write(const LogStruct& m);
std::string Write(const LogMessage& m);  // a list that does not exist is written null
std::string Write(const ErrorMessage& m);

}  // namespace customTypes
