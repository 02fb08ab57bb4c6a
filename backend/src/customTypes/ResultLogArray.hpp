#pragma once
#include <optional>
#include <vector>

#include "customTypes/LogStruct.hpp"

namespace customTypes {

// The selected entries; a list that does not exist (no entry selected) is written as null.
using ResultLogArray = std::optional<std::vector<LogStruct>>;

}  // namespace customTypes
