#pragma once
#include <cstdint>
#include <string>

namespace customTypes {

// One entry of the daemon log. Only ever written.
struct LogStruct {
  std::int32_t Id = 0;   // "id"
  std::string Date;      // "date"
  std::int8_t Type = 0;  // "type"
  std::string Text;      // "text"
};

}  // namespace customTypes
