#include "platform/websocket/MessageStore.hpp"

#include <algorithm>
#include <cstring>

namespace platform::websocket {

std::span<char> MessageStore::Room() {
  if (blocks_.empty() || lastUsed_ == blocks_.back().size) {
    // A block as large as what is held (within the two bounds): the spare room never passes the
    // bytes that came, and a long message needs few blocks.
    const std::size_t size = std::clamp(size_, kFirstBlock, kLastBlock);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[size]), size});
    lastUsed_ = 0;
  }
  Block& last = blocks_.back();
  return {last.bytes.get() + lastUsed_, last.size - lastUsed_};
}

void MessageStore::Commit(std::size_t n) {
  lastUsed_ += n;
  size_ += n;
}

void MessageStore::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> room = Room();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

void MessageStore::MoveTo(std::string& out) {
  out.clear();
  out.reserve(size_);
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const std::size_t used = i + 1 == blocks_.size() ? lastUsed_ : blocks_[i].size;
    out.append(blocks_[i].bytes.get(), used);
  }
  Clear();
}

void MessageStore::Clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  size_ = 0;
  lastUsed_ = 0;
}

std::size_t MessageStore::footprint() const {
  std::size_t bytes = blocks_.capacity() * sizeof(Block);
  for (const Block& b : blocks_) bytes += b.size;
  return bytes;
}

}  // namespace platform::websocket
