#pragma once
// Objects of one loop owned in numbered slots, each named by an id that holds its slot (the low
// 32 bits) and which use of the slot it is (the rest): the id of an object that is gone finds
// nothing, even once its slot holds another. An id is found without hashing, which a loop that
// looks its connections and transfers up on every completion pays for at many connections (a
// hash table's bucket and node are rarely in the cache there).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace platform::httpclient {

template <class T>
class Slots {
 public:
  // Takes the object from `owned` and returns its id, never 0. Throws, leaving `owned` as it was,
  // when it cannot; once an object is in, taking it out never allocates.
  uint64_t Add(std::unique_ptr<T>& owned) {
    const bool reuse = !free_.empty();
    const std::size_t slot = reuse ? free_.back() : slots_.size();
    if (slot > kSlotMask) throw std::length_error("too many slots");
    if (reuse) {
      free_.pop_back();
    } else {
      free_.reserve(slots_.size() + 1);  // room for every slot to be freed
      slots_.emplace_back();
    }
    const uint64_t id = (nextUse_++ << kSlotBits) | slot;
    slots_[slot] = Slot{std::move(owned), id};
    return id;
  }

  // The object of that id while it is in, else nullptr.
  T* Find(uint64_t id) const noexcept {
    const std::size_t slot = id & kSlotMask;
    if (slot >= slots_.size() || slots_[slot].id != id) return nullptr;
    return slots_[slot].object.get();
  }

  // Takes the object of that id out (nullptr when it is not in); its slot is free for another.
  std::unique_ptr<T> Take(uint64_t id) noexcept {
    const std::size_t slot = id & kSlotMask;
    if (slot >= slots_.size() || slots_[slot].id != id || !slots_[slot].object) return nullptr;
    slots_[slot].id = 0;
    free_.push_back(static_cast<uint32_t>(slot));  // within the room Add reserved
    return std::move(slots_[slot].object);
  }

  // How many objects are in.
  std::size_t Size() const noexcept { return slots_.size() - free_.size(); }

  // Calls f(object) for each object in, in slot order. f may take that object out; an object added
  // meanwhile is visited when its slot comes later.
  template <class F>
  void ForEach(F&& f) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (T* object = slots_[i].object.get()) f(*object);
    }
  }

 private:
  static constexpr unsigned kSlotBits = 32;
  static constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;

  struct Slot {
    std::unique_ptr<T> object;
    uint64_t id = 0;  // 0 while free
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint64_t nextUse_ = 1;
};

}  // namespace platform::httpclient
