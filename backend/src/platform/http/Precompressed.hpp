#pragma once
// Files stored compressed beside the original: NAME.br, NAME.zst and NAME.gz hold NAME's bytes in
// a content coding, prepared ahead of time. Which one a request gets follows its Accept-Encoding
// fields (RFC 9110 section 12.5.3); nothing is compressed while serving.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::http {

// A content coding that a file may be stored in, and the suffix of the sibling that holds it.
struct StoredCoding {
  std::string_view token;
  std::string_view suffix;
};

// In order of preference between codings of equal weight.
inline constexpr std::array<StoredCoding, 3> kStoredCodings = {{{"br", ".br"}, {"zstd", ".zst"}, {"gzip", ".gz"}}};

// Whether `name` is itself such a sibling (it is then served as the file it is, with no sibling of
// its own looked for).
bool IsStoredSiblingName(std::string_view name);

// What a request's Accept-Encoding fields say: the weight of each stored coding in thousandths
// (0: not acceptable) and the weight that names identity, directly or through "*" (-1 when neither
// does: identity is then acceptable without a weight of its own). No field, or an empty one,
// accepts no coding.
struct AcceptedCodings {
  std::array<int, kStoredCodings.size()> weight{};
  int identity = -1;
};

AcceptedCodings ParseAcceptEncoding(const std::vector<std::string_view>& fields);

// The index in kStoredCodings of the coding to send, among the siblings present (bit i of
// `present` for kStoredCodings[i]): the acceptable one of the highest weight, ties going to the
// earlier coding; none when no present coding is acceptable or when identity is named with a
// higher weight than the best of them.
std::optional<std::size_t> ChooseStoredCoding(const AcceptedCodings& accepted, unsigned present);

}  // namespace platform::http
