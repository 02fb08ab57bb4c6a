#include "platform/httpclient/ContentDecoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace platform::httpclient {
namespace {

// windowBits: 15 + 16 gzip, 15 zlib, -15 raw deflate.
std::string Compress(const std::string& in, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Outcome {
  bool ok;
  std::string body;
};

Outcome Decode(const std::string& coding, const std::string& bytes, std::size_t cut) {
  ContentDecoder d;
  if (!d.Start(coding)) return {false, d.error()};
  std::string body;
  auto sink = [&](std::string_view p) {
    body.append(p);
    return true;
  };
  cut = std::min(cut, bytes.size());
  if (!d.Feed(std::string_view(bytes).substr(0, cut), sink) || !d.Feed(std::string_view(bytes).substr(cut), sink)) {
    return {false, body};
  }
  return {true, body};
}

TEST(ContentDecoder, CodingsDecodedWhereverTheBytesAreCut) {
  const std::string json = "{\"a\":\"" + std::string(40000, 'x') + "\"}";
  struct Case {
    std::string name, coding, bytes;
    bool ok;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"none", "", "{}", true, "{}"},
      {"identity", "identity", "{}", true, "{}"},
      {"gzip", "gzip", Compress(json, 15 + 16), true, json},
      {"x-gzip", "X-Gzip", Compress("{}", 15 + 16), true, "{}"},
      {"deflate, zlib-wrapped", "deflate", Compress(json, 15), true, json},
      {"deflate, raw", "deflate", Compress(json, -15), true, json},
      {"gzip then identity", "gzip, identity", Compress("{}", 15 + 16), true, "{}"},
      {"deflate applied, then gzip", "deflate, gzip", Compress(Compress("{}", 15), 15 + 16), true, "{}"},
      {"bytes after the gzip stream ignored", "gzip", Compress("{}", 15 + 16) + "junk", true, "{}"},
      {"not gzip data", "gzip", "{\"plain\":true}", false, ""},
      {"unknown coding", "br", "", false,
       "Unrecognized content encoding type. libcurl understands deflate, gzip content encodings."},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); cut += c.bytes.size() > 64 ? 7 : 1) {
      Outcome o = Decode(c.coding, c.bytes, cut);
      ASSERT_EQ(o.ok, c.ok) << c.name << " cut at " << cut;
      if (c.ok || !c.body.empty()) {
        ASSERT_EQ(o.body, c.body) << c.name << " cut at " << cut;
      }
    }
  }
}

TEST(ContentDecoder, SinkStopsDecoding) {
  ContentDecoder d;
  ASSERT_TRUE(d.Start("gzip"));
  std::size_t taken = 0;
  const std::string bomb = Compress(std::string(1 << 20, ' '), 15 + 16);
  EXPECT_FALSE(d.Feed(bomb, [&](std::string_view p) {
    taken += p.size();
    return taken <= 64 * 1024;
  }));
  EXPECT_LE(taken, 64u * 1024 + 16 * 1024) << "stopped within one piece past the bound";
}

}  // namespace
}  // namespace platform::httpclient
