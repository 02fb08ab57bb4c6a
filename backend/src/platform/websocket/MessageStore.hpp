#pragma once
// The payload of a data message still being received, held as a chain of blocks that follows the
// bytes that arrived: nothing for a message whose bytes have not come (whatever length its frames
// announce), then blocks growing with what is held (4 KiB doubling up to 1 MiB, then 1 MiB
// each): the spare room is at most what is held (and 4 KiB), and a long message is read in large
// pieces. A byte is copied into its block once and never moved again until the message is whole
// and joined, so many tiny fragments cost their bytes, a block's spare room and a pointer per
// block, and the same work each.
//
// The blocks draw on the process memory budget, of which messages may take three quarters (the
// rest stays for replies, relay bodies and heads). Before the connection reads more of a message it
// asks for room (Reserve): refused, the message waits, and nothing more of it is read until room
// comes. What a read brings past that (bytes already taken from the socket: at most one read) is
// kept whether or not the budget has room for it, and drawn as soon as it has.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MemoryBudget.hpp"

namespace platform::websocket {

class MessageStore {
 public:
  static constexpr std::size_t kFirstBlock = 4 * 1024;
  static constexpr std::size_t kLastBlock = 1024 * 1024;

  MessageStore() = default;
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // Payload bytes held.
  std::size_t size() const { return size_; }
  // Appends bytes (blocks added as needed, drawn when the budget has room).
  void Append(std::string_view bytes);
  // Whether `n` more bytes can be held within the budget, drawing now for a block still to come.
  bool Reserve(std::size_t n);
  // Whether `n` more bytes could ever be held: what the store would then hold is within the part
  // of the process budget that messages may use (three quarters of its ceiling).
  bool CouldHold(std::size_t n) const { return Need(n) <= platform::MemoryBudget::Ceiling() / 4 * 3; }
  // The free room after the last byte, in one block (a block is added when the last one is full),
  // for bytes to be read into; Commit(n) then keeps the first n of it. Empty when a block is needed
  // and the budget has no room for it.
  std::span<char> Room();
  void Commit(std::size_t n);
  // The whole payload into `out` (its contents replaced); the store is empty afterwards.
  void MoveTo(std::string& out);
  // Every block given back.
  void Clear();
  // Memory held, blocks and their index.
  std::size_t footprint() const;

 private:
  std::size_t NextBlock() const;
  // The blocks' room once `n` more bytes are held.
  std::size_t Need(std::size_t n) const;
  // Draws so that the share is `n`, within the messages' part of the budget.
  bool Draw(std::size_t n);
  // Adds a block; `checked`: only when the budget has room for it.
  bool AddBlock(bool checked);

  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size;  // room of the block
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t lastUsed_ = 0;  // bytes held in the last block
  std::size_t blockBytes_ = 0;  // room of all blocks
  platform::BudgetShare share_;  // the blocks, and a block reserved before it is added
};

}  // namespace platform::websocket
