#pragma once
// Reading and writing the gateway's records as JSON. Records are written compact, with every field
// in declaration order and nothing left out.
#include <cstddef>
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

std::string Write(const ErrorMessage& m);

// Writes a LogMessage whose entries arrive one at a time, so that only the text is ever held, never
// the list: {"controller":C,"data":[E1,E2,...]}, or "data":null when no entry came (a list that
// does not exist).
class LogMessageWriter {
 public:
  // `reserve`: the expected size of the whole text, allocated once rather than grown through copies
  // that each hold the old and the new block at once.
  explicit LogMessageWriter(std::string_view controller, std::size_t reserve = 0);
  void Add(const LogStruct& entry);
  std::string Finish() &&;

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace customTypes
