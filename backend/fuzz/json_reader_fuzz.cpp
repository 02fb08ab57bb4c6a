// Reads arbitrary bytes the way the gateway does: as a backend reply (its written form, checked
// against the generic object and IsJSON, and again from the text the generic object writes, which
// the reply's one-pass reading takes as it is) and as a request (IncomeMessage, read as the general
// record reader reads it). Reading never crashes or reads outside the input (ASan); whatever reads
// writes back to a text that reads again to the same value and writes to the same text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "customTypes/Json.hpp"
#include "platform/json/Record.hpp"
#include "support/json/Tree.hpp"
#include "utils/IsJson.hpp"

namespace {

using namespace platform::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<Object> object;
  const platform::Error error = ReadObject(text, object);
  Check(utils::IsJSON(text) == !error);
  if (object) {
    const std::string written = WriteObject(*object);
    std::optional<Object> again;
    Check(!ReadObject(written, again) && again && *again == *object && WriteObject(*again) == written);
  }

  // The relay's read of a backend reply: the same verdict as the generic object, and with a member
  // set, the text that the generic object with that member set writes.
  std::optional<WrittenObject> reply;
  Check(ReadWritten(text, reply) == error && reply.has_value() == object.has_value());
  if (object) {
    Object merged = *object;
    merged.insert_or_assign("controller", Value("status"));
    std::string status;
    AppendString(status, "status");
    Check(reply->Join("controller", status) == WriteObject(merged));
  }

  // The written form of whatever read is a reply in written form already: read in one pass and
  // kept as it is, it gives the same merged text as the generic object.
  if (object) {
    std::string written = WriteObject(*object);
    const std::string copy = written;
    std::optional<WrittenObject> again;
    Check(!ReadWrittenKeeping(std::move(written), again) && again.has_value());
    Check(written.empty() ? again->text == copy : written == copy);
    Object merged = *object;
    merged.insert_or_assign("controller", Value("status"));
    std::string status;
    AppendString(status, "status");
    Check(again->Join("controller", status) == WriteObject(merged));
  }

  // A text outside the grammar leaves the target as it was.
  Value value("untouched");
  const bool valueError = ReadValue(text, value).has_value();
  const bool grammarFailed = valueError && value == Value("untouched");
  if (!grammarFailed) {
    const std::string written = WriteValue(value);
    Value again;
    Check(!ReadValue(written, again) && again == value && WriteValue(again) == written);
  }

  customTypes::IncomeMessage request;
  const platform::Error requestError = customTypes::Read(text, request);
  if (grammarFailed) Check(request.Method.empty() && request.Controller.empty() && request.Data.empty());
  // The request reader's own pass for plain requests reads what the general record reader reads.
  customTypes::IncomeMessage general;
  const std::array<TextField, 3> fields{{
      {"method", &general.Method},
      {"controller", &general.Controller},
      {"data", &general.Data},
  }};
  Check(ReadRecord(text, fields) == requestError && general.Method == request.Method &&
        general.Controller == request.Controller && general.Data == request.Data);
  return 0;
}
