#include "support/json/Value.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform::json {
namespace {

bool IsNonEmptyContainer(const Value& v) noexcept {
  if (const Array* a = v.IfArray()) return !a->empty();
  if (const Object* o = v.IfObject()) return !o->empty();
  return false;
}

bool KeyLess(const Object::value_type& member, std::string_view key) noexcept {
  return std::string_view(member.first) < key;
}

}  // namespace

Object::Object(std::initializer_list<value_type> members) {
  members_.reserve(members.size());
  for (const value_type& member : members) insert(member);
}

void Object::clear() noexcept {
  // Dropped from a value of its own, whose destructor handles nesting of any depth.
  Value dropped(std::move(*this));
}

void Object::reserve(size_type n) { members_.reserve(n); }

Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
}

Object::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key, KeyLess);
}

Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("json: no member " + std::string(key));
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("json: no member " + std::string(key));
  return it->second;
}

Value& Object::operator[](std::string_view key) { return try_emplace(key).first->second; }

std::pair<Object::iterator, bool> Object::try_emplace(std::string_view key) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::string(key), Value()), true};
}

std::pair<Object::iterator, bool> Object::emplace(std::string key, Value value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

std::pair<Object::iterator, bool> Object::insert(value_type member) {
  return emplace(std::move(member.first), std::move(member.second));
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, Value value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {members_.emplace(it, std::string(key), std::move(value)), true};
}

Object::size_type Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) return 0;
  erase(it);
  return 1;
}

Object::iterator Object::erase(const_iterator position) {
  // The member's value goes through a value's destructor, whatever its depth.
  const auto index = position - members_.cbegin();
  Value dropped(std::move(members_[static_cast<std::size_t>(index)].second));
  return members_.erase(members_.begin() + index);
}

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !(i->second == j->second)) return false;
  return true;
}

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
      const Object& source = from->AsObject();
      auto& copy = detail::ObjectAccess::Members(to->AsObject());
      copy.reserve(source.size());  // as for lists: the members stay where they are
      for (const auto& [key, item] : source) {
        auto& made = copy.emplace_back(key, Shallow(item));
        if (IsNonEmptyContainer(item)) pending.emplace_back(&item, &made.second);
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
      std::vector<Object::value_type>().swap(detail::ObjectAccess::Members(current.AsObject()));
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
