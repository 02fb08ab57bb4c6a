#pragma once
// The chunked transfer coding (RFC 9112 section 7.1), read by both sides: the server skips the
// chunked body of a request that no handler reads, the HTTP client reads the body of an answer.
// Bytes in, chunk data out as pieces of the caller's own bytes; no I/O, no allocation, no exceptions.
// Extensions and trailer fields are read and dropped, each line bounded. What each side accepts
// and what it calls each failure are its ChunkedRules.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::http {

struct ChunkedRules {
  // Read as clients read answers: a lone LF ends any line, any byte after the size starts an
  // extension, and a CR inside an extension or trailer line is one of its bytes. Otherwise every
  // line ends with CRLF exactly and an extension starts with ";" or a blank, as a server demands.
  bool lenient = false;
  // Hex digits a chunk size may have, leading zeros included; the size must fit 63 bits in any case.
  unsigned maxDigits = ~0u;
  // What error() says for each failure. Those of lone LFs and of the CRLF after a trailer line can
  // only happen when not lenient.
  const char* badSize;           // no hex digit, or (not lenient) a byte that ends no size
  const char* sizeTooLarge;
  const char* sizeLineEnd;       // CR not followed by LF after the size or its extensions
  const char* bareLfInLine;
  const char* extensionTooLong;
  const char* dataEnd;           // chunk data not followed by its line end
  const char* bareLfInTrailer;
  const char* trailerTooLong;
  const char* trailerLineEnd;
  const char* bodyEnd;           // the empty line that ends the body
};

// A request's body, read by the server: strictly, with its own texts.
extern const ChunkedRules kRequestChunks;

class ChunkedBody {
 public:
  enum class Status : std::uint8_t {
    NeedMore,  // every byte given was taken; give more
    Data,      // `data` holds a piece of chunk data (a part of the bytes given)
    Done,      // the body is complete; bytes after `used` are not part of it
    Bad,       // the body breaks the coding: error() says how
  };

  // `rules` must outlive the reader (the rules are constants).
  explicit ChunkedBody(const ChunkedRules& rules = kRequestChunks) : rules_(&rules) {}

  // Takes bytes until the next event. `used` is how many were taken (those of `data` included); call
  // again with the rest. After Done or Bad, nothing more is taken.
  Status Feed(std::string_view bytes, std::size_t& used, std::string_view& data) noexcept;
  // Takes all the bytes it can, up to the body's end or its failure (never Data); `data` is how many
  // of those taken were chunk data. For a body that is skipped unread.
  Status Skip(std::string_view bytes, std::size_t& used, std::uint64_t& data) noexcept;

  // Chunk data announced by the current chunk's size line and not yet taken.
  std::uint64_t pending() const { return state_ == State::Data ? left_ : 0; }
  const char* error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    Size,
    Extension,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    Trailer,
    TrailerLf,
    EndLf,
    Done,
    Failed
  };

  Status Fail(const char* why) noexcept;
  // The size line is over: its chunk's data follows, or the trailer after the last chunk.
  void EndSizeLine() noexcept;

  const ChunkedRules* rules_;
  State state_ = State::Size;
  std::uint64_t left_ = 0;  // the chunk size while it is read, then the data still to come
  unsigned digits_ = 0;
  std::size_t lineBytes_ = 0;  // bytes of the current extension or trailer line
  const char* error_ = "";
};

}  // namespace platform::http
