#include "platform/http/Precompressed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http = platform::http;

namespace {

// The coding chosen for these Accept-Encoding fields among the siblings present ("" for the plain
// file).
std::string Choose(const std::vector<std::string_view>& fields, unsigned present) {
  auto chosen = http::ChooseStoredCoding(http::ParseAcceptEncoding(fields), present);
  return chosen ? std::string(http::kStoredCodings[*chosen].token) : "";
}

constexpr unsigned kBr = 1, kZst = 2, kGz = 4;

}  // namespace

// Accept-Encoding forms against sets of siblings: none, .gz, .br and .gz, all three, .zst alone.
TEST(ChooseStoredCoding, AcceptEncodingFormsBySiblingSets) {
  const unsigned sets[] = {0, kGz, kBr | kGz, kBr | kZst | kGz, kZst};
  struct Case {
    std::vector<std::string_view> fields;
    std::vector<std::string> want;  // one per set
  };
  const Case cases[] = {
      {{}, {"", "", "", "", ""}},  // no field: the plain file
      {{""}, {"", "", "", "", ""}},
      {{"gzip"}, {"", "gzip", "gzip", "gzip", ""}},
      {{"br"}, {"", "", "br", "br", ""}},
      {{"gzip, deflate, br, zstd"}, {"", "gzip", "br", "br", "zstd"}},  // equal weights: br, zstd, gzip
      {{"GZIP, Br"}, {"", "gzip", "br", "br", ""}},                     // codings ignore case
      {{"x-gzip"}, {"", "gzip", "gzip", "gzip", ""}},
      {{"deflate"}, {"", "", "", "", ""}},
      // Weights.
      {{"br;q=0.5, gzip"}, {"", "gzip", "gzip", "gzip", ""}},
      {{" gzip ; q=0.5 ,br ; Q=0.6"}, {"", "gzip", "br", "br", ""}},
      {{"zstd;q=0.9, gzip;q=0.9, br;q=0.8"}, {"", "gzip", "gzip", "zstd", "zstd"}},
      {{"gzip;q=0.001"}, {"", "gzip", "gzip", "gzip", ""}},
      {{"gzip;q=0", "br;q=0."}, {"", "", "", "", ""}},         // weight 0: not acceptable
      {{"br;q=1.5, gzip"}, {"", "gzip", "gzip", "gzip", ""}},  // no qvalue: the element is ignored
      {{"br;q=0.1234, gzip;q=abc"}, {"", "", "", "", ""}},
      {{"gzip;q=0.2", "br"}, {"", "gzip", "br", "br", ""}},      // several fields make one list
      {{"gzip;q=0.3, gzip"}, {"", "gzip", "gzip", "gzip", ""}},  // the first mention counts
      // "*" stands for every coding not named.
      {{"*"}, {"", "gzip", "br", "br", "zstd"}},
      {{"*;q=0"}, {"", "", "", "", ""}},
      {{"br;q=0, *"}, {"", "gzip", "gzip", "zstd", "zstd"}},
      {{"*;q=0.5, gzip;q=0"}, {"", "", "br", "br", "zstd"}},
      // identity: named with a higher weight it wins; refused, the plain file is still all there is.
      {{"gzip;q=0.5, identity"}, {"", "", "", "", ""}},
      {{"identity;q=0.5, br;q=0.8"}, {"", "", "br", "br", ""}},
      {{"gzip, identity"}, {"", "gzip", "gzip", "gzip", ""}},  // equal weights: the coding
      {{"identity;q=0"}, {"", "", "", "", ""}},
      {{"br, identity;q=0, *;q=0"}, {"", "", "br", "br", ""}},
      // Malformed elements are skipped, the others kept.
      {{",,;q=1, gzip,"}, {"", "gzip", "gzip", "gzip", ""}},
  };
  for (const auto& c : cases) {
    std::string text;
    for (auto f : c.fields) text += "[" + std::string(f) + "]";
    for (std::size_t i = 0; i < std::size(sets); ++i) {
      EXPECT_EQ(Choose(c.fields, sets[i]), c.want[i]) << text << " with siblings " << sets[i];
    }
  }
}

TEST(IsStoredSiblingName, Suffixes) {
  for (const char* name : {"app.js.gz", "app.js.br", "app.js.zst", "x.gz"})
    EXPECT_TRUE(http::IsStoredSiblingName(name));
  for (const char* name : {"app.js", ".gz", "gz", "app.gzip", "app.js.bro", ""})
    EXPECT_FALSE(http::IsStoredSiblingName(name));
}
