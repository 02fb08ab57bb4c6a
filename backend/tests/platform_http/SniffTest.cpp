/*
 * Feeds the opening bytes of many formats to http::DetectContentType and compares the media type
 * it names. A table covers the signatures, their near misses and the two fallbacks, plain text and
 * octet-stream; a second test fixes how far into the data the function looks. The cases share no
 * state, so their order does not matter and new ones can go anywhere in the table.
 */
#include "platform/http/Sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http = platform::http;
using namespace std::string_literals;

// Near misses matter as much as hits. An HTML name counts only when a space or '>' follows, so
// "<html" at the end of the data is text. A PNG signature cut short is binary because of its 0x1a
// byte, while a lone UTF-16 mark holds no such control byte and falls back to text.
TEST(DetectContentType, Signatures) {
  // Some signatures do not start at the first byte: the EOT mark "LP" sits at offset 34, after
  // filler, and the RIFF and FORM kinds at offset 8, after a four-byte size. An MP4 begins with
  // its box size, big-endian: 0x18 is 24, a multiple of 4, and is accepted; 0x17 is 23 and is not.
  struct Case {
    // Printed when a case fails, since the data itself may be unreadable.
    const char* what;
    // Many signatures contain zero bytes. The s suffix keeps the literal's full length; without it
    // the icon case, six bytes starting with zero, would become an empty string. Some literals are
    // split in two because a hex escape swallows every hex digit after it: "\x18" directly before
    // "ftyp" would take the 'f' as well.
    std::string data;
    const char* want;
  };
  // clang-format off
  const Case cases[] = {
      // Empty and plain text.
      {"empty", "", "text/plain; charset=utf-8"},
      {"text", "Hello, world!\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "Gr\xC3\xBC\xC3\x9F" "e", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01", "application/octet-stream"},
      {"escape is text", "abc\x1b", "text/plain; charset=utf-8"},
      {"file separator is binary", "abc\x0c\x1c", "application/octet-stream"},
      {"whitespace then binary", "   \x00"s, "application/octet-stream"},
      {"only whitespace", " \t\r\n\x0c", "text/plain; charset=utf-8"},

      // HTML: any case, leading whitespace, a tag-terminating byte after the name.
      {"doctype", "<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"doctype lower", "<!doctype html><p>", "text/html; charset=utf-8"},
      {"html after ws", "\n\t <html>", "text/html; charset=utf-8"},
      {"head", "<HEAD ", "text/html; charset=utf-8"},
      {"script", "<script>x</script>", "text/html; charset=utf-8"},
      {"iframe", "<iframe>", "text/html; charset=utf-8"},
      {"h1", "<h1>T</h1>", "text/html; charset=utf-8"},
      {"div", "<div>", "text/html; charset=utf-8"},
      {"font", "<font>", "text/html; charset=utf-8"},
      {"table", "<table>", "text/html; charset=utf-8"},
      {"a", "<a href=x>", "text/html; charset=utf-8"},
      {"style", "<style>", "text/html; charset=utf-8"},
      {"title", "<title>", "text/html; charset=utf-8"},
      {"b", "<b>", "text/html; charset=utf-8"},
      {"body", "<BODY>", "text/html; charset=utf-8"},
      {"br", "<br>", "text/html; charset=utf-8"},
      {"p", "<p>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"no terminator", "<html", "text/plain; charset=utf-8"},
      {"wrong terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"slash is not a terminator", "<br/>", "text/plain; charset=utf-8"},

      // Other markup and documents.
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after ws", "  <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.4\n", "application/pdf"},
      {"pdf not after ws", " %PDF-1.4", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},

      // Byte order marks.
      {"utf-16be", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-16 bom too short", "\xFE\xFF"s, "text/plain; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},

      // Images.
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"gif87", "GIF87a", "image/gif"},
      {"gif89", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"png truncated", "\x89PNG\r\n\x1a"s, "application/octet-stream"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},

      // Audio and video.
      {"snd", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"aiff", "FORM\x00\x00\x00\x00" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\x08\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"mp4 brand later", "\x00\x00\x00\x1c" "ftypisom\x00\x00\x02\x00isomiso2mp41"s, "video/mp4"},
      {"ftyp not mp4", "\x00\x00\x00\x14" "ftypqt  \x00\x00\x00\x00qt  "s, "application/octet-stream"},
      {"mp4 box size not multiple of 4", "\x00\x00\x00\x17" "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},

      // Fonts.
      {"eot", std::string(34, 'A') + "LP" + "rest", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0f"s, "font/ttf"},
      {"otf", "OTTO\x00\x0b"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},

      // Archives and WebAssembly.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(http::DetectContentType(c.data), c.want) << c.what;
}

// The two checks differ by one byte in where a single binary byte stands, which pins the limit
// exactly.
TEST(DetectContentType, OnlyTheFirst512BytesCount) {
  std::string text(512, 'a');
  // The 0x01 is the 513th byte here; had it been looked at, the answer would be octet-stream.
  EXPECT_EQ(http::DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  // At index 511 it is the last byte that counts, and it alone turns the whole data binary.
  EXPECT_EQ(http::DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}
