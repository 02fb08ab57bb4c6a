// libFuzzer target for the HTTP client's answer parser and its content decoding. The first byte
// picks how the rest is cut into chunks; the outcome must be the same as for the whole input at
// once, every call must take at most what it was given, nothing may be taken after the end, and
// the decoded body may not pass its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SplitInput.hpp"
#include "platform/httpclient/ContentDecoder.hpp"
#include "platform/httpclient/ResponseParser.hpp"

namespace hc = platform::httpclient;

namespace {

constexpr std::size_t kHeadLimit = 2048;  // small, so that the fuzzer reaches the limit
constexpr std::size_t kBodyBound = 1 << 16;

std::string Run(std::string_view bytes, std::size_t chunk) {
  hc::ResponseParser parser(kHeadLimit);
  hc::ContentDecoder decoder;
  bool decoding = false;
  std::string out, body;
  std::size_t off = 0;
  auto s = hc::ResponseParser::Status::NeedMore;
  while (off < bytes.size()) {
    std::string_view piece = bytes.substr(off, chunk);
    std::size_t used = 0;
    std::string_view data;
    s = parser.Feed(piece, used, data);
    if (used > piece.size() || data.size() > used) std::abort();
    if (!data.empty() && (data.data() < piece.data() || data.data() + data.size() > piece.data() + used)) std::abort();
    off += used;
    if (s == hc::ResponseParser::Status::Head) {
      const auto& h = parser.head();
      if (h.status < 200 || h.status > 999) std::abort();
      out += std::to_string(h.status) + (h.keepAlive ? "k" : "c") + h.location.value_or("-") + h.contentEncoding;
      decoding = decoder.Start(h.contentEncoding);
    } else if (s == hc::ResponseParser::Status::Data) {
      if (!parser.headDone()) std::abort();
      if (decoding) {
        decoding = decoder.Feed(data, [&](std::string_view p) {
          if (body.size() + p.size() > kBodyBound) return false;
          body.append(p);
          return true;
        });
        // Where a bound or bad coded data stops the body depends on how the bytes came: only
        // that it stopped is compared.
        if (!decoding) body = "(stopped)";
      }
    } else if (s != hc::ResponseParser::Status::NeedMore) {
      break;
    } else if (used != piece.size()) {
      std::abort();
    }
  }
  if (s != hc::ResponseParser::Status::Done && s != hc::ResponseParser::Status::Bad) {
    // The bytes ran out: an answer complete with them says so, else the connection's end decides.
    std::size_t used = 1;
    std::string_view data;
    s = parser.Feed({}, used, data);
    if (used != 0 || !data.empty()) std::abort();
    if (s != hc::ResponseParser::Status::Done) s = parser.End();
  }
  std::size_t again = 1;
  std::string_view none;
  if (parser.Feed("x", again, none) != s || again != 0) std::abort();
  return out + std::to_string(static_cast<int>(s)) + std::string(parser.error()) + body + std::to_string(off) +
         (decoding ? "d" : "n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return SameWhereverCut(data, size, 64, Run);
}
