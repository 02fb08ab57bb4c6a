// Reading into generic values: ReadObject and ReadValue of Tree.hpp, on the production parser.
#include "support/json/Tree.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/json/Check.hpp"
#include "platform/json/Number.hpp"
#include "platform/json/Parser.hpp"

namespace platform::json {
namespace {

using namespace detail;

// Builds generic values into `root`. The elements and members of the containers still open wait
// on two stacks of their own; each container is made in one allocation of its final size when it
// closes, an object with its members sorted by key and the last value of a repeated key kept.
class Builder {
 public:
  explicit Builder(Value& root) : root_(root) {}
  platform::Error error;  // the first number too large for a double

  void Null() { Put(Value()); }
  void Bool(bool b) { Put(Value(b)); }
  void Number(const char* begin, const char* end) {
    double d;
    if (ToDouble(begin, end, d)) {
      Put(Value(d));
    } else {
      Put(Value());
      if (!error) error = NumberTooLarge(begin, end);
    }
  }
  std::string* BeginString() { return &Slot().EmplaceString(); }
  void EndString() {}
  std::string* BeginKey() { return &members_.emplace_back().first; }
  void EndKey() {}
  void BeginObject() { frames_.push_back({true, members_.size()}); }
  void EndObject();
  void BeginArray() { frames_.push_back({false, values_.size()}); }
  void EndArray();

 private:
  using Member = Object::value_type;
  struct Frame {
    bool object;
    std::size_t start;  // where its members or elements begin on their stack
  };
  // Where the next value goes: the top level, a new element, or the member whose key was just read.
  // Nothing is added to either stack while a string is decoded into it, so it stays in place.
  Value& Slot() {
    if (frames_.empty()) return root_;
    if (!frames_.back().object) return values_.emplace_back();
    return members_.back().second;
  }
  void Put(Value&& v) {
    if (!frames_.empty() && !frames_.back().object) {
      values_.push_back(std::move(v));
    } else {
      Slot() = std::move(v);
    }
  }
  // Sorts order_ (indices of the n members from `first`) by key, keeping the reading order of equal keys.
  void SortMembers(const Member* first, std::size_t n);

  Value& root_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Member> members_;
  std::vector<std::uint32_t> order_;
};

void Builder::SortMembers(const Member* first, std::size_t n) {
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
  auto less = [first](std::uint32_t x, std::uint32_t y) { return first[x].first < first[y].first; };
  if (n > 32) {
    std::stable_sort(order_.begin(), order_.end(), less);
    return;
  }
  // Insertion sort: few members, often already in order.
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint32_t item = order_[i];
    std::size_t j = i;
    for (; j > 0 && less(item, order_[j - 1]); --j) order_[j] = order_[j - 1];
    order_[j] = item;
  }
}

void Builder::EndObject() {
  const std::size_t start = frames_.back().start;
  frames_.pop_back();
  Member* const first = members_.data() + start;
  const std::size_t n = members_.size() - start;
  Object object;
  auto& made = detail::ObjectAccess::Members(object);
  made.reserve(n);
  SortMembers(first, n);
  for (std::size_t i = 0; i < n; ++i) {
    // Of a repeated key only the last one read is kept: it comes last among its equals.
    if (i + 1 < n && first[order_[i]].first == first[order_[i + 1]].first) continue;
    made.push_back(std::move(first[order_[i]]));
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(start), members_.end());
  Put(Value(std::move(object)));
}

void Builder::EndArray() {
  const std::size_t start = frames_.back().start;
  frames_.pop_back();
  Array array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(start)),
              std::make_move_iterator(values_.end()));
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(start), values_.end());
  Put(Value(std::move(array)));
}

}  // namespace

platform::Error ReadObject(std::string_view text, std::optional<Object>& out) {
  const Byte first = FirstByte(text);
  if (first != '{') return NotAnObject(text, first, out);
  Value root;
  Builder builder(root);
  if (auto err = Parser(text).Run(builder)) return err;
  out = std::move(root.AsObject());
  return builder.error;
}

platform::Error ReadValue(std::string_view text, Value& out) {
  Value root;
  Builder builder(root);
  if (auto err = Parser(text).Run(builder)) return err;
  out = std::move(root);
  return builder.error;
}

}  // namespace platform::json
