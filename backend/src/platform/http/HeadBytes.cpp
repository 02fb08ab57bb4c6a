/*
 * Stores one message head in a growing malloc buffer and charges its capacity, with that of its
 * line index, to process-wide atomic counters and a budget share. Growth runs from an append or a
 * new field through one step that charges first and allocates only once the charge is accepted, so
 * a refusal leaves the stored bytes and index as they were. Bytes go in first, and marking a field
 * then turns everything since the previous field into one line. Shrinking, moving and destruction
 * hand the charges back.
 */
#include "platform/http/HeadBytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/text/Ascii.hpp"

namespace platform::http {

namespace {

// What heads hold together of the shared free part.
std::atomic<std::size_t> freeHeld{0};

// What heads draw together beyond their free parts.
std::atomic<std::size_t> headsDrawn{0};

// Adds first and checks afterwards, so that no two threads can both pass on the same remaining
// room. The counter may briefly stand above the limit, and a racing caller can be refused because
// of a claim about to be undone. Relaxed order is enough, since the counter guards no other data.
bool TakeFrom(std::atomic<std::size_t>& held, std::size_t n, std::size_t limit) {
  const std::size_t before = held.fetch_add(n, std::memory_order_relaxed);
  if (before + n > limit) {
    held.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool TakeFree(std::size_t n) { return TakeFrom(freeHeld, n, HeadBudget::kFreeTotal); }

// Capacities grow by a quarter, so that a head never holds much more than its bytes, while a
// head read in many small pieces is still copied only a bounded number of times per byte.
std::size_t GrownCapacity(std::size_t cap, std::size_t needed, std::size_t least) {
  // With cap 256 and needed 257 this gives 320; a single large append takes exactly what it needs.
  return std::max({needed, cap + cap / 4, least});
}

// Lines shorter than this have their length in their one byte of index.
constexpr std::size_t kLongLine = 256;

}  // namespace

std::size_t HeadBudget::FreeHeld() { return freeHeld.load(std::memory_order_relaxed); }
std::size_t HeadBudget::Used() { return headsDrawn.load(std::memory_order_relaxed); }

HeadBytes::~HeadBytes() {
  Free();
  GiveDraws();
}

void HeadBytes::GiveDraws() {
  if (freePart_ != 0) freeHeld.fetch_sub(std::exchange(freePart_, 0), std::memory_order_relaxed);
  if (share_.size() != 0) Draw(0);
}

// Draws `n` bytes on the heads' budget and the process budget alike, or gives back down to it.
bool HeadBytes::Draw(std::size_t n) {
  const std::size_t was = share_.size();
  if (n <= was) {
    // Giving back cannot fail, which GiveDraws relies on when it ignores the result of Draw(0).
    if (n != was) headsDrawn.fetch_sub(was - n, std::memory_order_relaxed);
    share_.Resize(n);
    return true;
  }
  if (!TakeFrom(headsDrawn, n - was, HeadBudget::kTotal)) return false;
  if (share_.Resize(n)) return true;
  // The process budget refused, so the claim on the heads' budget is undone and the two stay
  // equal.
  headsDrawn.fetch_sub(n - was, std::memory_order_relaxed);
  return false;
}

void HeadBytes::Free() {
  std::free(buf_);
  buf_ = nullptr;
  size_ = cap_ = 0;
}

HeadBytes::HeadBytes(HeadBytes&& o) noexcept
    : buf_(std::exchange(o.buf_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      fieldsEnd_(std::exchange(o.fieldsEnd_, 0)),
      lens_(std::move(o.lens_)),
      longLens_(std::move(o.longLens_)),
      hidden_(std::move(o.hidden_)),
      freePart_(std::exchange(o.freePart_, 0)),
      share_(std::move(o.share_)) {}

HeadBytes& HeadBytes::operator=(HeadBytes&& o) noexcept {
  if (this != &o) {
    Free();
    buf_ = std::exchange(o.buf_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    fieldsEnd_ = std::exchange(o.fieldsEnd_, 0);
    lens_ = std::move(o.lens_);
    longLens_ = std::move(o.longLens_);
    hidden_ = std::move(o.hidden_);
    // Must come before the next two lines: overwriting freePart_ first would leave its bytes
    // counted in freeHeld for good.
    GiveDraws();
    freePart_ = std::exchange(o.freePart_, 0);
    share_ = std::move(o.share_);
  }
  return *this;
}

HeadBytes::HeadBytes(const HeadBytes& o)
    : size_(o.size_), cap_(o.size_), fieldsEnd_(o.fieldsEnd_), lens_(o.lens_), longLens_(o.longLens_),
      hidden_(o.hidden_) {
  if (size_ > 0) {
    buf_ = static_cast<char*>(std::malloc(size_));
    if (!buf_) throw std::bad_alloc();
    std::memcpy(buf_, o.buf_, size_);
  }
}

HeadBytes& HeadBytes::operator=(const HeadBytes& o) {
  if (this != &o) *this = HeadBytes(o);
  return *this;
}

std::size_t HeadBytes::footprint() const {
  return cap_ + lens_.capacity() + longLens_.capacity() * sizeof(std::uint32_t) +
         hidden_.capacity() * sizeof(std::uint32_t);
}

// Takes the total capacities wanted, not increments. For 20 KiB, 16 KiB lie past the first 4: 12
// come from the shared free part and 4 are drawn. If the shared part has no room, freePart_ stays
// as it was and the draw covers the rest.
bool HeadBytes::Charge(std::size_t bytesCap, std::size_t indexCap) {
  const std::size_t held = bytesCap + indexCap;
  // Most heads stay within their first 4 KiB, which draws on nothing.
  if (held <= HeadBudget::kAlwaysFree && freePart_ == 0 && share_.size() == 0) return true;
  const std::size_t past = held > HeadBudget::kAlwaysFree ? held - HeadBudget::kAlwaysFree : 0;
  // The shared free part is taken whole or not at all at each step, and given back as the head
  // shrinks; what it does not cover is drawn from the process budget.
  const std::size_t wantFree = std::min(past, HeadBudget::kFirst - HeadBudget::kAlwaysFree);
  const std::size_t oldFree = freePart_;
  if (wantFree < freePart_) {
    freeHeld.fetch_sub(freePart_ - wantFree, std::memory_order_relaxed);
    freePart_ = wantFree;
  } else if (wantFree > freePart_ && TakeFree(wantFree - freePart_)) {
    freePart_ = wantFree;
  }
  // Cannot wrap below zero: freePart_ is at most wantFree here, which is at most past.
  if (Draw(past - freePart_)) return true;
  if (freePart_ > oldFree) {
    freeHeld.fetch_sub(freePart_ - oldFree, std::memory_order_relaxed);
    freePart_ = oldFree;
  }
  return false;
}

// Both arguments are totals, and 0 leaves that side as it is. The buffer may move, so views into
// it end here while offsets stay good.
bool HeadBytes::Grow(std::size_t bytes, std::size_t index) {
  const std::size_t newCap = bytes > cap_ ? GrownCapacity(cap_, bytes, 256) : cap_;
  const std::size_t newLens = index > lens_.capacity() ? GrownCapacity(lens_.capacity(), index, 16) : lens_.capacity();
  if (!Charge(newCap, newLens + longLens_.capacity() * sizeof(std::uint32_t))) return false;
  if (newCap != cap_) {
    void* p = std::realloc(buf_, newCap);
    if (!p) throw std::bad_alloc();
    buf_ = static_cast<char*>(p);
    cap_ = newCap;
  }
  if (newLens != lens_.capacity()) lens_.reserve(newLens);
  return true;
}

void HeadBytes::Reserve(std::size_t n) {
  // A refusal is ignored: nothing has changed, and Append asks again for what really arrives.
  if (size_ + n > cap_) Grow(size_ + n, 0);
}

// `bytes` must not point into this head's own buffer, which Grow may move before the copy.
bool HeadBytes::Append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (size_ + bytes.size() > cap_ && !Grow(size_ + bytes.size(), 0)) return false;
  std::memcpy(buf_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

// Needs bytes appended since the last field, because a stored length of 0 means "look in
// longLens_". A 40-byte line stores 40; a 300-byte line stores 0 here and 300 there. Room in both
// vectors is secured before either is pushed to, so they stay in step on refusal.
bool HeadBytes::AddField() {
  const std::size_t len = size_ - fieldsEnd_;
  if (lens_.size() == lens_.capacity() && !Grow(0, lens_.size() + 1)) return false;
  if (len < kLongLine) {
    lens_.push_back(static_cast<std::uint8_t>(len));
  } else {
    if (longLens_.size() == longLens_.capacity()) {
      const std::size_t grown = GrownCapacity(longLens_.capacity(), longLens_.size() + 1, 4);
      if (!Charge(cap_, lens_.capacity() + grown * sizeof(std::uint32_t))) return false;
      longLens_.reserve(grown);
    }
    longLens_.push_back(static_cast<std::uint32_t>(len));
    lens_.push_back(0);
  }
  fieldsEnd_ = size_;
  return true;
}

void HeadBytes::Finish() {
  if (cap_ > size_) {
    if (size_ == 0) {
      // realloc to size 0 need not return a usable block, so an empty head is freed outright.
      Free();
    } else if (void* p = std::realloc(buf_, size_)) {
      buf_ = static_cast<char*>(p);
      cap_ = size_;
    }
  }
  lens_.shrink_to_fit();
  longLens_.shrink_to_fit();
  // Reads the capacities after shrinking, as shrink_to_fit is only a request.
  Charge(cap_, lens_.capacity() + longLens_.capacity() * sizeof(std::uint32_t));
}

// Keeps the list ascending and free of duplicates, because ForEach walks it with a single cursor
// that a repeated entry would stall.
void HeadBytes::Hide(std::size_t field) {
  auto it = std::lower_bound(hidden_.begin(), hidden_.end(), field);
  if (it == hidden_.end() || *it != field) hidden_.insert(it, static_cast<std::uint32_t>(field));
}

std::string_view HeadBytes::ValueOf(std::string_view line) {
  // Splits at the first colon, so "Host: a:80" gives "a:80".
  const void* colon = std::memchr(line.data(), ':', line.size());
  if (!colon) return {};
  return text::TrimBlanks(line.substr(static_cast<std::size_t>(static_cast<const char*>(colon) - line.data()) + 1));
}

bool HeadBytes::NameIs(std::string_view line, std::string_view name) {
  // The size test guards the index, and the colon must follow the name directly: "Hostname: x"
  // does not match "Host".
  return line.size() > name.size() && line[name.size()] == ':' && text::EqualFold(line.substr(0, name.size()), name);
}

}  // namespace platform::http
