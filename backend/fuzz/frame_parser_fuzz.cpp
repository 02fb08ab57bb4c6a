// libFuzzer target for the WebSocket frame parser. The first byte picks how the rest is cut into
// chunks; the events must be the same as for the whole input at once, every call must take at most
// what it was given, nothing may follow an error, and no message may pass the read limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "SplitInput.hpp"
#include "platform/websocket/FrameParser.hpp"

using platform::websocket::FrameParser;

namespace {

constexpr std::uint64_t kLimit = 1 << 16;

std::vector<std::string> Run(std::string bytes, std::size_t chunk) {
  FrameParser parser(kLimit);
  std::vector<std::string> events;
  std::string message;
  bool failed = false;
  for (std::size_t start = 0; start < bytes.size() || start == 0; start += chunk) {
    std::size_t end = std::min(bytes.size(), start + chunk);
    std::size_t off = start;
    for (;;) {
      std::size_t used = 0;
      auto ev = parser.Next(bytes.data() + off, end - off, used);
      if (used > end - off) std::abort();
      off += used;
      if (failed && (ev != FrameParser::Event::Error || used != 0)) std::abort();
      if (ev == FrameParser::Event::NeedMore) {
        if (off != end) std::abort();
        break;
      }
      switch (ev) {
        case FrameParser::Event::Data:
          message.append(parser.data());
          if (message.size() > kLimit) std::abort();
          break;
        case FrameParser::Event::MessageEnd:
          events.push_back("m" + std::to_string(static_cast<int>(parser.messageType())) + message);
          message.clear();
          break;
        case FrameParser::Event::Ping:
        case FrameParser::Event::Pong:
          if (parser.control().size() > 125) std::abort();
          events.push_back("c" + std::string(parser.control()));
          break;
        case FrameParser::Event::Close:
          events.push_back("x" + std::to_string(parser.closeCode()) + std::string(parser.closeReason()));
          break;
        case FrameParser::Event::Error:
          if (failed) break;
          failed = true;
          events.push_back("e" + std::string(parser.error()));
          break;
        default: break;
      }
      if (failed) break;
    }
    if (failed || end == bytes.size()) break;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parser unmasks payloads in place: each run gets a copy of its own.
  return SameWhereverCut(data, size, 32,
                         [](std::string_view bytes, std::size_t chunk) { return Run(std::string(bytes), chunk); });
}
