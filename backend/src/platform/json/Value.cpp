#include "platform/json/Value.hpp"

#include <utility>

namespace platform::json {
namespace {

bool IsNonEmptyContainer(const Value& v) noexcept {
  if (const Array* a = v.IfArray()) return !a->empty();
  if (const Object* o = v.IfObject()) return !o->empty();
  return false;
}

}  // namespace

Value Value::Shallow(const Value& other) {
  switch (other.kind()) {
    case Kind::Array: return Value(Array{});
    case Kind::Object: return Value(Object{});
    default: {
      Value v;
      v.data_ = other.data_;
      return v;
    }
  }
}

// Copies level by level with a list of pending (source, copy) pairs instead of recursing.
Value::Value(const Value& other) : Value(Shallow(other)) {
  if (!IsNonEmptyContainer(other)) return;
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (const Array* a = from->IfArray()) {
      Array& copy = to->AsArray();
      copy.reserve(a->size());  // element addresses stay valid while their pairs wait
      for (const Value& item : *a) {
        Value& made = copy.emplace_back(Shallow(item));
        if (IsNonEmptyContainer(item)) pending.emplace_back(&item, &made);
      }
    } else {
      Object& copy = to->AsObject();
      for (const auto& [key, item] : from->AsObject()) {
        auto it = copy.emplace_hint(copy.end(), key, Shallow(item));
        if (IsNonEmptyContainer(item)) pending.emplace_back(&item, &it->second);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (!IsNonEmptyContainer(*this)) {
    data_ = std::move(other.data_);
  } else if (this != &other) {
    // The old contents may hold `other`; they are released only after it has been moved.
    Value old(std::move(*this));
    data_ = std::move(other.data_);
  }
  return *this;
}

// How many container destructors are running on this thread, one inside the other.
thread_local int destroying = 0;

Value::~Value() {
  if (!IsNonEmptyContainer(*this)) return;
  // Shallow nesting is destroyed by the containers' own destructors, which visit each element once;
  // below a fixed depth the rest is flattened first so that the stack stays bounded.
  if (destroying >= 16) {
    ReleaseNested();
    return;
  }
  ++destroying;
  { Storage dying = std::move(data_); }
  --destroying;
}

Value& Value::Reset() noexcept {
  if (IsNonEmptyContainer(*this)) ReleaseNested();
  data_ = nullptr;
  return *this;
}

// Moves every non-empty nested container into a work list and empties them one by one there, so
// that each destructor that runs finds only empty containers below it.
void Value::ReleaseNested() noexcept {
  std::vector<Value> pending;
  auto takeChildren = [&pending](Value& v) {
    if (Array* a = v.IfArray()) {
      for (Value& item : *a)
        if (IsNonEmptyContainer(item)) pending.push_back(std::move(item));
    } else if (Object* o = v.IfObject()) {
      for (auto& entry : *o)
        if (IsNonEmptyContainer(entry.second)) pending.push_back(std::move(entry.second));
    }
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Value current = std::move(pending.back());
    pending.pop_back();
    takeChildren(current);
    // Its children are flat now: drop the container here rather than in a destructor that would
    // look through it again.
    if (Array* a = current.IfArray()) {
      Array().swap(*a);
    } else {
      Object().swap(current.AsObject());
    }
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::Null: break;
      case Kind::Bool:
        if (x->AsBool() != y->AsBool()) return false;
        break;
      case Kind::Number:
        if (x->AsNumber() != y->AsNumber()) return false;
        break;
      case Kind::String:
        if (x->AsString() != y->AsString()) return false;
        break;
      case Kind::Array: {
        const Array& xa = x->AsArray();
        const Array& ya = y->AsArray();
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) pending.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Kind::Object: {
        const Object& xo = x->AsObject();
        const Object& yo = y->AsObject();
        if (xo.size() != yo.size()) return false;
        for (auto i = xo.begin(), j = yo.begin(); i != xo.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          pending.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace platform::json
