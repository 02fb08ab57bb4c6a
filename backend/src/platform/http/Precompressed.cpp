#include "platform/http/Precompressed.hpp"

#include "platform/text/Ascii.hpp"

namespace platform::http {
namespace {

constexpr int kUnset = -1;

// A qvalue (RFC 9110 section 12.4.2): "0" or "1", optionally with up to three decimals ("1" only
// with zeros). The weight in thousandths, or -1 when the text is no qvalue.
int ParseQValue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  int whole = s[0] - '0';
  int milli = 0;
  if (s.size() > 1) {
    if (s[1] != '.' || s.size() > 5) return -1;
    int scale = 100;
    for (char c : s.substr(2)) {
      if (!text::IsDigit(c)) return -1;
      milli += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (whole == 1 && milli != 0) return -1;
  return whole * 1000 + milli;
}

// One element of the list, "coding *( OWS ";" OWS parameter )": its coding and weight (1000 when
// no q parameter is given); false when the element is malformed and so ignored.
bool ParseElement(std::string_view element, std::string_view& coding, int& weight) {
  const std::size_t semi = element.find(';');
  coding = text::TrimFieldSpace(element.substr(0, semi));
  weight = 1000;
  if (coding.empty()) return false;
  if (semi == std::string_view::npos) return true;
  std::string_view params = element.substr(semi + 1);
  while (true) {
    const std::size_t next = params.find(';');
    std::string_view param = text::TrimFieldSpace(params.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && text::EqualFold(text::TrimFieldSpace(param.substr(0, eq)), "q")) {
      weight = ParseQValue(text::TrimFieldSpace(param.substr(eq + 1)));
      if (weight < 0) return false;
    }
    if (next == std::string_view::npos) return true;
    params.remove_prefix(next + 1);
  }
}

}  // namespace

bool IsStoredSiblingName(std::string_view name) {
  for (const auto& c : kStoredCodings) {
    if (name.size() > c.suffix.size() && name.ends_with(c.suffix)) return true;
  }
  return false;
}

AcceptedCodings ParseAcceptEncoding(const std::vector<std::string_view>& fields) {
  std::array<int, kStoredCodings.size()> named;
  named.fill(kUnset);
  int star = kUnset;
  int identity = kUnset;
  for (std::string_view field : fields) {
    while (true) {
      const std::size_t comma = field.find(',');
      std::string_view coding;
      int weight = 0;
      if (ParseElement(field.substr(0, comma), coding, weight)) {
        // The first mention of a coding counts; "x-gzip" is gzip (RFC 9110 section 8.4.1.3).
        if (coding == "*") {
          if (star == kUnset) star = weight;
        } else if (text::EqualFold(coding, "identity")) {
          if (identity == kUnset) identity = weight;
        } else {
          for (std::size_t i = 0; i < kStoredCodings.size(); ++i) {
            const bool same = text::EqualFold(coding, kStoredCodings[i].token) ||
                              (kStoredCodings[i].token == "gzip" && text::EqualFold(coding, "x-gzip"));
            if (same && named[i] == kUnset) named[i] = weight;
          }
        }
      }
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  // A coding that is not named takes the weight of "*" (RFC 9110 section 12.5.3).
  AcceptedCodings out;
  for (std::size_t i = 0; i < kStoredCodings.size(); ++i) {
    out.weight[i] = named[i] != kUnset ? named[i] : (star != kUnset ? star : 0);
  }
  out.identity = identity != kUnset ? identity : star;
  return out;
}

std::optional<std::size_t> ChooseStoredCoding(const AcceptedCodings& accepted, unsigned present) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < kStoredCodings.size(); ++i) {
    if ((present & (1u << i)) == 0 || accepted.weight[i] <= 0) continue;
    if (!best || accepted.weight[i] > accepted.weight[*best]) best = i;
  }
  if (best && accepted.identity > accepted.weight[*best]) return std::nullopt;
  return best;
}

}  // namespace platform::http
