#include "platform/BufferStock.hpp"

#include <vector>

namespace platform {
namespace {

struct Spares {
  std::size_t size;
  std::vector<std::unique_ptr<char[]>> free;
};
using Stock = std::vector<Spares>;  // one entry per buffer size in use: a handful at most

// The thread's stock, made at first use and freed as the thread ends; a buffer given back after
// that (a connection destroyed late in the thread's exit) is simply freed.
thread_local Stock* tStock = nullptr;
thread_local bool tEnded = false;
struct StockOwner {
  ~StockOwner() {
    delete tStock;
    tStock = nullptr;
    tEnded = true;
  }
};
thread_local StockOwner tOwner;

Spares* SparesOf(std::size_t size, bool make) {
  if (tStock == nullptr) {
    if (tEnded || !make) return nullptr;
    tStock = new Stock;
    (void)&tOwner;  // registers the owner's destructor for this thread
  }
  for (Spares& s : *tStock) {
    if (s.size == size) return &s;
  }
  if (!make) return nullptr;
  return &tStock->emplace_back(Spares{size, {}});
}

}  // namespace

std::unique_ptr<char[]> TakeBuffer(std::size_t size) {
  if (Spares* s = SparesOf(size, false); s != nullptr && !s->free.empty()) {
    std::unique_ptr<char[]> buf = std::move(s->free.back());
    s->free.pop_back();
    return buf;
  }
  return std::unique_ptr<char[]>(new char[size]);
}

void GiveBuffer(std::unique_ptr<char[]> buf, std::size_t size, std::size_t keep) {
  if (Spares* s = SparesOf(size, true); s != nullptr && s->free.size() < keep) s->free.push_back(std::move(buf));
}

}  // namespace platform
