/*
 * Compresses a whole string in one zlib call, in the wrapper the caller picks.
 */
#include "support/Compress.hpp"

#include <zlib.h>

namespace testsupport {

std::string Compress(const std::string& in, Coding coding) {
  // zlib reads the wrapper from this number: 16 added means gzip, plain 15 zlib, a negative value
  // raw deflate.
  const int windowBits = coding == Coding::Gzip ? 15 + 16 : coding == Coding::Zlib ? 15 : -15;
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

}  // namespace testsupport
