#pragma once
// The order of a written object's members by their keys, for the two ways an object is read into
// its written form (WrittenAlready.cpp, Written.cpp).
#include <algorithm>
#include <cstring>
#include <span>

#include "platform/json/Written.hpp"

namespace platform::json::detail {

using Member = WrittenObject::Member;

// Byte order of two members' keys, both in `keys`: negative, zero or positive. Most keys differ in
// their first byte, which is compared before the rest.
inline int CompareKeys(const char* keys, const Member& a, const Member& b) {
  const std::size_t na = a.keyEnd - a.keyBegin;
  const std::size_t nb = b.keyEnd - b.keyBegin;
  if (na != 0 && nb != 0 && keys[a.keyBegin] != keys[b.keyBegin])
    return static_cast<unsigned char>(keys[a.keyBegin]) < static_cast<unsigned char>(keys[b.keyBegin]) ? -1 : 1;
  if (const int c = std::memcmp(keys + a.keyBegin, keys + b.keyBegin, std::min(na, nb))) return c;
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

inline bool MembersInOrder(const char* keys, std::span<const Member> own) {
  for (std::size_t i = 1; i < own.size(); ++i)
    if (CompareKeys(keys, own[i - 1], own[i]) >= 0) return false;
  return true;
}

// Stable sort by key; of equal keys only the last read is kept. Returns how many remain in front.
inline std::size_t SortMembersKeepingLast(const char* keys, std::span<Member> own) {
  if (own.size() <= 16) {
    // A few members: an insertion sort that drops a repeated key as it goes (the one read later
    // takes the earlier one's place), without the buffer stable_sort allocates.
    std::size_t n = 0;
    for (const Member m : own) {
      std::size_t j = n;
      int c = 1;
      while (j > 0 && (c = CompareKeys(keys, m, own[j - 1])) < 0) --j;
      if (j > 0 && c == 0) {
        own[j - 1] = m;
        continue;
      }
      std::copy_backward(own.begin() + static_cast<std::ptrdiff_t>(j), own.begin() + static_cast<std::ptrdiff_t>(n),
                         own.begin() + static_cast<std::ptrdiff_t>(n + 1));
      own[j] = m;
      ++n;
    }
    return n;
  }
  std::stable_sort(own.begin(), own.end(),
                   [keys](const Member& a, const Member& b) { return CompareKeys(keys, a, b) < 0; });
  std::size_t n = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (i + 1 < own.size() && CompareKeys(keys, own[i], own[i + 1]) == 0) continue;
    own[n++] = own[i];
  }
  return n;
}

}  // namespace platform::json::detail
