#pragma once
// The check every parser's fuzz target makes: the input's first byte picks how the rest is cut into
// chunks (1 to maxChunk bytes), and what `run(bytes, chunk)` makes of the pieces must be what it
// makes of the whole input at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

template <class Run>
int SameWhereverCut(const std::uint8_t* data, std::size_t size, std::size_t maxChunk, Run run) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % maxChunk;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (run(bytes, chunk) != run(bytes, bytes.size() + 1)) std::abort();
  return 0;
}
