#include "utils/IsJson.hpp"

#include "platform/json/Reader.hpp"

namespace utils {

// The reader's verdict on reading the text into a generic object, without building the object.
bool IsJSON(std::string_view text) { return !platform::json::CheckObject(text).has_value(); }

}  // namespace utils
