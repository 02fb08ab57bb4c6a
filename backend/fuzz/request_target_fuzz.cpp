// libFuzzer target for request-target parsing: any bytes, no crash; a parsed target gives a path
// and query that come from the target itself, and the origin form decodes exactly what it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/RequestTarget.hpp"
#include "platform/text/Percent.hpp"

namespace http = platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  http::RequestTarget t;
  if (!http::ParseRequestTarget(target, t)) return 0;
  if (t.path.empty()) std::abort();
  if (target.find(t.rawQuery) == std::string_view::npos) std::abort();
  if (!t.absolute && target != "*") {
    if (target.front() != '/' || t.host.size() != 0) std::abort();
    // Every escape is three bytes for one, so the path can only shrink.
    std::string_view raw = target.substr(0, target.find('?'));
    if (t.path.size() > raw.size()) std::abort();
    std::string again;
    if (!platform::text::PercentDecode(raw, again) || again != t.path) std::abort();
  }
  if (t.absolute && target.find(t.host) == std::string_view::npos) std::abort();
  return 0;
}
