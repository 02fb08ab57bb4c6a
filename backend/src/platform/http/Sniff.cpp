#include "platform/http/Sniff.hpp"

#include <cstdint>

#include "platform/text/Ascii.hpp"

namespace platform::http {
namespace {

using Bytes = std::string_view;

// Whitespace bytes of the standard (section 3): TAB, LF, FF, CR, SPACE.
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Tag-terminating bytes (section 7.1): SPACE and ">".
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// Section 7.1, the "<tag" patterns: letters match either case, then a tag-terminating byte.
std::string_view MatchHtml(Bytes data, Bytes tag) {
  if (data.size() < tag.size() + 1) return {};
  if (!text::HasPrefixFold(data, tag)) return {};
  if (!IsTT(static_cast<unsigned char>(data[tag.size()]))) return {};
  return "text/html; charset=utf-8";
}

// Section 4.1, the pattern matching algorithm with a mask.
bool Masked(Bytes data, Bytes pattern, Bytes mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

bool Prefix(Bytes data, Bytes sig) { return data.starts_with(sig); }

// Section 6.2.1, the signature for MP4: an "ftyp" box whose brands name "mp4".
bool IsMp4(Bytes data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Section 7.1 step 4: binary data bytes.
bool HasBinaryByte(Bytes data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

using namespace std::string_view_literals;

// The pattern tables keep their layout, one pattern a line.
// clang-format off
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

struct Exact {
  std::string_view sig;
  std::string_view type;
};

struct Mask {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Images (section 6.1), in the standard's order.
constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

constexpr Mask kWebp = {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                        "image/webp"};

constexpr Exact kImagesAfterWebp[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

// Audio and video (section 6.2), in the standard's order; MP4 and WebM follow.
constexpr Mask kAudioVideo[] = {
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00" "WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Fonts (section 6.3).
constexpr Mask kEmbeddedOpenType = {
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"};

constexpr bool MasksAligned() {
  for (const auto& m : kAudioVideo) {
    if (m.pattern.size() != m.mask.size()) return false;
  }
  return kWebp.pattern.size() == kWebp.mask.size() && kEmbeddedOpenType.pattern.size() == 36 &&
         kEmbeddedOpenType.mask.size() == 36;
}
static_assert(MasksAligned(), "every pattern has a mask of its own length");

// Fonts after EOT, archives (section 6.4; RAR as the format's authors define its signatures), and
// WebAssembly modules.
constexpr Exact kFontsArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00" "asm"sv, "application/wasm"},
};
// clang-format on

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  const Bytes trimmed = data.substr(firstNonWS);

  // Scriptable types (section 7.1 step 1), leading whitespace skipped.
  for (auto tag : kHtmlTags) {
    if (auto t = MatchHtml(trimmed, tag); !t.empty()) return t;
  }
  if (Masked(trimmed, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  if (Prefix(data, "%PDF-")) return "application/pdf";
  // Section 7.1 step 2.
  if (Prefix(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks (section 7.1 step 3).
  if (Masked(data, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (Masked(data, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (Prefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  for (const auto& s : kImages) {
    if (Prefix(data, s.sig)) return s.type;
  }
  if (Masked(data, kWebp.pattern, kWebp.mask)) return kWebp.type;
  for (const auto& s : kImagesAfterWebp) {
    if (Prefix(data, s.sig)) return s.type;
  }
  for (const auto& s : kAudioVideo) {
    if (Masked(data, s.pattern, s.mask)) return s.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (Prefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (Masked(data, kEmbeddedOpenType.pattern, kEmbeddedOpenType.mask)) return kEmbeddedOpenType.type;
  for (const auto& s : kFontsArchives) {
    if (Prefix(data, s.sig)) return s.type;
  }

  // Section 7.1 step 4: no binary data byte after the leading whitespace means text.
  if (!HasBinaryByte(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace platform::http
