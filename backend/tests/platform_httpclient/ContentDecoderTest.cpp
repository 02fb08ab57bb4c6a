/*
 * Checks that a ContentDecoder yields the same body wherever its input is split. Decode runs a
 * fresh decoder through Start and up to two Feed calls, gathers the sink's pieces and folds the
 * result into an Outcome. One test drives that over a table of codings and cut positions; the
 * other feeds a decoder directly and has the sink refuse more output.
 */
#include "platform/httpclient/ContentDecoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Compress.hpp"

namespace platform::httpclient {
namespace {

using testsupport::Coding;
using testsupport::Compress;

struct Outcome {
  bool ok;
  std::string body;
};

Outcome Decode(const std::string& coding, const std::string& bytes, std::size_t cut) {
  ContentDecoder d;
  // A refused coding puts the decoder's error text in body, which is what the "br" row compares.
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
  // Codings are named in the order applied, so "deflate, gzip" needs zlib data inside the gzip
  // wrapper, and decoding starts from the last name.
  const std::vector<Case> cases = {
      {"none", "", "{}", true, "{}"},
      {"identity", "identity", "{}", true, "{}"},
      {"gzip", "gzip", Compress(json, Coding::Gzip), true, json},
      {"x-gzip", "X-Gzip", Compress("{}", Coding::Gzip), true, "{}"},
      {"deflate, zlib-wrapped", "deflate", Compress(json, Coding::Zlib), true, json},
      {"deflate, raw", "deflate", Compress(json, Coding::RawDeflate), true, json},
      {"gzip then identity", "gzip, identity", Compress("{}", Coding::Gzip), true, "{}"},
      {"deflate applied, then gzip", "deflate, gzip", Compress(Compress("{}", Coding::Zlib), Coding::Gzip), true, "{}"},
      {"bytes after the gzip stream ignored", "gzip", Compress("{}", Coding::Gzip) + "junk", true, "{}"},
      {"not gzip data", "gzip", "{\"plain\":true}", false, ""},
      {"unknown coding", "br", "", false,
       "Unrecognized content encoding type. libcurl understands deflate, gzip content encodings."},
  };
  for (const auto& c : cases) {
    // Inputs over 64 bytes are cut at every seventh offset, shorter ones at each offset. Empty
    // input still gets one round, at cut 0.
    for (std::size_t cut = 0; cut <= c.bytes.size(); cut += c.bytes.size() > 64 ? 7 : 1) {
      Outcome o = Decode(c.coding, c.bytes, cut);
      ASSERT_EQ(o.ok, c.ok) << c.name << " cut at " << cut;
      // A failing row with an empty body checks only ok; output produced before the failure is not
      // compared.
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
  const std::string bomb = Compress(std::string(1 << 20, ' '), Coding::Gzip);
  EXPECT_FALSE(d.Feed(bomb, [&](std::string_view p) {
    taken += p.size();
    return taken <= 64 * 1024;
  }));
  // The refused piece is already counted in taken. With 16 KiB pieces, four reach 65536 and are
  // accepted, and the fifth makes 81920, exactly this bound.
  EXPECT_LE(taken, 64u * 1024 + 16 * 1024) << "stopped within one piece past the bound";
}

}  // namespace
}  // namespace platform::httpclient
