#pragma once
// Compressed bodies for the tests of content decoding, made with zlib at its best compression.
#include <string>

namespace testsupport {

enum class Coding { Gzip, Zlib, RawDeflate };  // gzip; deflate as RFC 9110 names it; deflate unwrapped

std::string Compress(const std::string& in, Coding coding);
inline std::string Gzip(const std::string& in) { return Compress(in, Coding::Gzip); }

}  // namespace testsupport
