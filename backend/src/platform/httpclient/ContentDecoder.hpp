#pragma once
// The content codings an answer may arrive in (RFC 9110 section 8.4.1): gzip (and its alias
// x-gzip), deflate (zlib, or raw as some servers send it) and identity, decoded with zlib as the
// bytes arrive. The output goes to the caller's sink a piece at a time, so a large body is never
// held twice.
#include <zlib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::httpclient {

class ContentDecoder {
 public:
  // Receives decoded bytes; returns false to stop decoding (the body is past its bound).
  using Sink = std::function<bool(std::string_view)>;

  ContentDecoder() = default;
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Sets up for a body with these Content-Encoding values ("" for none). False, with error(), for
  // a coding this client does not decode.
  bool Start(std::string_view contentEncoding);
  bool Identity() const { return stages_.empty(); }
  // Decodes one piece of the body. False when the sink stopped or the data is not valid in its coding.
  bool Feed(std::string_view piece, const Sink& sink);
  const std::string& error() const { return error_; }

 private:
  struct Stage {
    z_stream z{};
    bool gzip = false;
    bool raw = false;   // deflate without its zlib wrapper
    bool ended = false;
    bool decided = false;  // deflate: its first two bytes told a zlib wrapper from raw data
    std::string first;     // deflate: the bytes that came before the decision
  };
  bool run(std::size_t i, std::string_view in, const Sink& sink);
  bool inflateSome(Stage& s, std::size_t i, std::string_view in, const Sink& sink);
  void clear();

  std::vector<Stage> stages_;  // in the order they are undone (the last coding applied first)
  std::string error_;
};

}  // namespace platform::httpclient
