// libFuzzer target for the request head parser, the index of the head's field lines and the chunked
// body skipper. The first byte picks how the rest is cut into chunks; the outcome must be the same
// as for the whole input at once, every call must take at most what it was given, and nothing may be
// taken after the end. The header read through the index must agree with one built field by field
// from strings: lookups, the printed form, and what a handler is shown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SplitInput.hpp"
#include "platform/http/ChunkedBody.hpp"
#include "platform/http/HeadParser.hpp"
#include "platform/http/Header.hpp"
#include "platform/http/Request.hpp"

namespace http = platform::http;

namespace {

// The received header against one of strings holding the same fields.
void CheckIndex(const http::HeadBytes& fields) {
  std::size_t lines = 0, bytes = 0;
  http::Header strings;
  fields.ForEach([&](std::size_t, std::string_view line) {
    ++lines;
    bytes += line.size() + 2;
    if (fields.bytes().substr(static_cast<std::size_t>(line.data() - fields.bytes().data()) + line.size(), 2) != "\r\n")
      std::abort();
    strings.Add(http::HeadBytes::NameOf(line), http::HeadBytes::ValueOf(line));
    return true;
  });
  if (lines != fields.fieldCount() || bytes != fields.size()) std::abort();
  if (fields.footprint() > fields.size() + fields.size() / 4 + 64) std::abort();
  const http::Header received{http::HeadBytes(fields)};
  const std::vector<std::string_view> masked = {"Cookie", "X"};
  if (http::DefaultMapForm(received, masked) != http::DefaultMapForm(strings, masked)) std::abort();
  for (const auto& [name, value] : strings.Fields()) {
    if (received.Get(name) != strings.Get(name) || received.Values(name) != strings.Values(name)) std::abort();
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (!received.Has(lower) || received.Get(lower) != strings.Get(name)) std::abort();
  }
  http::Header shown = received;
  shown.Del("Cookie");
  if (shown.Has("Cookie") || shown.Values("cookie").size() != 0) std::abort();
}

constexpr std::size_t kLimit = 4096;  // small, so that the fuzzer reaches the limit

std::string Run(std::string_view bytes, std::size_t chunk) {
  http::HeadParser parser(kLimit);
  std::size_t off = 0;
  auto s = http::HeadParser::Status::NeedMore;
  while (off < bytes.size()) {
    std::string_view piece = bytes.substr(off, chunk);
    std::size_t used = 0;
    s = parser.Feed(piece, used);
    if (used > piece.size()) std::abort();
    off += used;
    if (s != http::HeadParser::Status::NeedMore) break;
    if (used != piece.size()) std::abort();
  }
  std::size_t again = 1;
  if (parser.Feed("x", again) != s || (s != http::HeadParser::Status::NeedMore && again != 0)) std::abort();
  std::string out = std::to_string(static_cast<int>(s)) + std::string(parser.error());
  if (s != http::HeadParser::Status::Done) return out;
  const auto& h = parser.head();
  out += h.method + ' ' + h.target + std::to_string(h.versionMajor * 10 + h.versionMinor);
  h.fields.ForEach([&](std::size_t, std::string_view line) {
    std::string_view n = http::HeadBytes::NameOf(line), v = http::HeadBytes::ValueOf(line);
    if (n.empty() || v.find_first_of("\r\n") != std::string::npos) std::abort();
    if (!v.empty() && (v.front() == ' ' || v.back() == ' ')) std::abort();
    out.append(n).append(1, ':').append(v).append(1, '\n');
    return true;
  });
  CheckIndex(h.fields);
  out += std::to_string(static_cast<int>(h.body)) + ' ' + std::to_string(h.contentLength) + (h.keepAlive ? "k" : "c");
  if (h.body != http::RequestHead::Body::Chunked) return out + std::to_string(off);

  http::ChunkedBody body;
  std::uint64_t data = 0;
  auto b = http::ChunkedBody::Status::NeedMore;
  while (off < bytes.size()) {
    std::string_view piece = bytes.substr(off, chunk);
    std::size_t used = 0;
    std::uint64_t got = 0;
    b = body.Skip(piece, used, got);
    if (used > piece.size() || got > used) std::abort();
    off += used;
    data += got;
    if (b != http::ChunkedBody::Status::NeedMore) break;
  }
  return out + std::to_string(static_cast<int>(b)) + std::string(body.error()) + std::to_string(data) + ' ' +
         std::to_string(body.pending()) + ' ' + std::to_string(off);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return SameWhereverCut(data, size, 64, Run);
}
