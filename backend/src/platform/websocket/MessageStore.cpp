#include "platform/websocket/MessageStore.hpp"

#include <algorithm>
#include <cstring>

namespace platform::websocket {

std::size_t MessageStore::NextBlock() const {
  // A block as large as what is held (within the two bounds): the spare room never passes the
  // bytes that came, and a long message needs few blocks.
  return std::clamp(size_, kFirstBlock, kLastBlock);
}

bool MessageStore::Draw(std::size_t n) {
  if (n <= share_.size()) return true;
  // Unfinished messages leave the last quarter of the budget to the other holders (replies, relay
  // bodies, heads): pages that hold messages open cannot make the others' answers fail.
  const std::size_t ceiling = platform::MemoryBudget::Ceiling();
  if (platform::MemoryBudget::Left() < ceiling / 4 + (n - share_.size())) return false;
  return share_.Resize(n);
}

bool MessageStore::AddBlock(bool checked) {
  const std::size_t size = NextBlock();
  if (share_.size() < blockBytes_ + size && !(checked ? Draw(blockBytes_ + size) : share_.Resize(blockBytes_ + size)) &&
      checked)
    return false;
  blocks_.push_back(Block{std::unique_ptr<char[]>(new char[size]), size});
  blockBytes_ += size;
  lastUsed_ = 0;
  // Bytes kept past the budget are drawn as soon as it has room.
  if (share_.size() < blockBytes_) share_.Resize(blockBytes_);
  return true;
}

std::size_t MessageStore::Need(std::size_t n) const {
  std::size_t free = blocks_.empty() ? 0 : blocks_.back().size - lastUsed_;
  std::size_t need = blockBytes_;
  std::size_t held = size_ + free;  // once the last block is full
  while (free < n) {
    const std::size_t size = std::clamp(held, kFirstBlock, kLastBlock);
    need += size;
    free += size;
    held += size;
  }
  return need;
}

bool MessageStore::Reserve(std::size_t n) {
  return Draw(Need(n));
}

std::span<char> MessageStore::Room() {
  if ((blocks_.empty() || lastUsed_ == blocks_.back().size) && !AddBlock(true)) return {};
  Block& last = blocks_.back();
  return {last.bytes.get() + lastUsed_, last.size - lastUsed_};
}

void MessageStore::Commit(std::size_t n) {
  lastUsed_ += n;
  size_ += n;
}

void MessageStore::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (blocks_.empty() || lastUsed_ == blocks_.back().size) AddBlock(false);
    Block& last = blocks_.back();
    const std::span<char> room(last.bytes.get() + lastUsed_, last.size - lastUsed_);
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
  blockBytes_ = 0;
  share_.Resize(0);
}

std::size_t MessageStore::footprint() const {
  std::size_t bytes = blocks_.capacity() * sizeof(Block);
  for (const Block& b : blocks_) bytes += b.size;
  return bytes;
}

}  // namespace platform::websocket
