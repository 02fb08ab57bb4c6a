/*
 * Undoes a body's content codings with a chain of zlib inflaters, piece by piece. Start must come
 * before the first Feed: it reads the coding list and builds one stage per coding, none for
 * identity, so Feed then hands bytes straight to the sink. Otherwise each stage pushes its output
 * into the next by recursion between run and inflateSome, and the last one calls the sink. Stages
 * keep their zlib state between calls, so a piece may end anywhere.
 */
#include "platform/httpclient/ContentDecoder.hpp"

#include <algorithm>
#include <array>

#include "platform/text/Ascii.hpp"
#include "platform/text/Token.hpp"

namespace platform::httpclient {

namespace {

constexpr int kGzipOrZlibWindow = 15 + 32;  // zlib finds the gzip or zlib wrapper itself
constexpr int kZlibWindow = 15;
constexpr int kRawWindow = -15;
constexpr std::size_t kMaxStages = 4;

}  // namespace

ContentDecoder::~ContentDecoder() { clear(); }

void ContentDecoder::clear() {
  for (auto& s : stages_) inflateEnd(&s.z);
  stages_.clear();
}

bool ContentDecoder::Start(std::string_view contentEncoding) {
  clear();
  error_.clear();
  std::vector<bool> gzip;  // in the order the codings were applied
  bool unknown = false;
  text::ForEachListElement(contentEncoding, [&](std::string_view e) {
    if (text::EqualFold(e, "identity")) return;
    if (text::EqualFold(e, "gzip") || text::EqualFold(e, "x-gzip")) {
      gzip.push_back(true);
    } else if (text::EqualFold(e, "deflate")) {
      gzip.push_back(false);
    } else {
      unknown = true;
    }
  });
  if (unknown || gzip.size() > kMaxStages) {
    error_ = "Unrecognized content encoding type. libcurl understands deflate, gzip content encodings.";
    return false;
  }
  // Sized once, before any inflateInit2: zlib's state points back to its z_stream, so a stage must
  // not move in memory once it is set up.
  stages_.resize(gzip.size());
  for (std::size_t i = 0; i < gzip.size(); ++i) {
    // Filled from the back: for "deflate, gzip" the gzip coding was applied last, so it becomes
    // stages_[0] and deflate stages_[1].
    Stage& s = stages_[gzip.size() - 1 - i];
    s.gzip = gzip[i];
    if (inflateInit2(&s.z, s.gzip ? kGzipOrZlibWindow : kZlibWindow) != Z_OK) {
      stages_.resize(gzip.size() - 1 - i);  // the ones set up so far are ended by clear()
      clear();
      error_ = "out of memory";
      return false;
    }
  }
  return true;
}

bool ContentDecoder::Feed(std::string_view piece, const Sink& sink) {
  if (stages_.empty()) return sink(piece);
  return run(0, piece, sink);
}

bool ContentDecoder::run(std::size_t i, std::string_view in, const Sink& sink) {
  Stage& s = stages_[i];
  if (s.ended) return true;  // bytes after the end of the coded stream are ignored
  if (s.gzip || s.decided) return inflateSome(s, i, in, sink);
  // "deflate" is meant to be zlib-wrapped (RFC 9110 section 8.4.1.2), but some servers send raw
  // deflate: the wrapper's first two bytes (RFC 1950 section 2.2) tell which, however the body is
  // cut into pieces.
  s.first.append(in);
  if (s.first.size() < 2) return true;
  s.decided = true;
  const auto cmf = static_cast<unsigned char>(s.first[0]);
  const auto flg = static_cast<unsigned char>(s.first[1]);
  // A zlib header has method 8 in the low four bits and is a multiple of 31 as a big-endian
  // number: 0x78 0x9C gives 30876 = 31 * 996 and stays zlib.
  if ((cmf & 0x0f) != 8 || (cmf * 256u + flg) % 31 != 0) {
    inflateEnd(&s.z);
    s.z = z_stream{};
    if (inflateInit2(&s.z, kRawWindow) != Z_OK) {
      error_ = "out of memory";
      return false;
    }
    s.raw = true;
  }
  std::string first = std::move(s.first);
  s.first.clear();
  return inflateSome(s, i, first, sink);
}

bool ContentDecoder::inflateSome(Stage& s, std::size_t i, std::string_view in, const Sink& sink) {
  std::array<unsigned char, 16 * 1024> out;
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.z.avail_in = static_cast<uInt>(in.size());
  while (true) {
    s.z.next_out = out.data();
    s.z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&s.z, Z_NO_FLUSH);
    const std::size_t produced = out.size() - s.z.avail_out;
    if (produced > 0) {
      std::string_view piece(reinterpret_cast<const char*>(out.data()), produced);
      // A false from the sink leaves error_ empty, which tells a stopped sink from bad data.
      if (!(i + 1 < stages_.size() ? run(i + 1, piece, sink) : sink(piece))) return false;
    }
    if (rc == Z_STREAM_END) {
      s.ended = true;
      return true;
    }
    // Z_BUF_ERROR only means no progress was possible, as when the last pass filled the buffer
    // exactly and no input is left. Room left in the buffer with the input used up means the next
    // piece is needed.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && s.z.avail_in == 0 && s.z.avail_out != 0)) return true;
    if (rc != Z_OK) {
      error_ = std::string("Error while processing content unencoding: ") + (s.z.msg ? s.z.msg : "invalid data");
      return false;
    }
  }
}

}  // namespace platform::httpclient
