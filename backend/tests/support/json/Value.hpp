#pragma once
// A generic JSON value: null, boolean, number (a double), text, list or object.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

struct Value;
using Array = std::vector<Value>;

namespace detail {
struct ObjectAccess;
}

// An object's members, kept in one block in ascending byte order of their keys (each key once), so
// that walking them touches consecutive memory and finding one is a binary search. It offers the
// parts of std::map that callers use; inserting or erasing a member moves the ones after it and
// invalidates iterators and references to members, as std::vector does.
class Object {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() noexcept = default;
  // As with std::map, the first of a repeated key is kept.
  Object(std::initializer_list<value_type> members);
  Object(const Object&) = default;
  Object(Object&&) noexcept = default;
  Object& operator=(const Object&) = default;
  Object& operator=(Object&&) noexcept = default;
  ~Object() = default;

  // (Members that touch the block are defined below Value, which they need complete.)
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept;
  const_iterator cend() const noexcept;
  bool empty() const noexcept;
  size_type size() const noexcept;
  void clear() noexcept;
  void reserve(size_type n);
  void swap(Object& other) noexcept;

  // The first member whose key is not less than `key`.
  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_type count(std::string_view key) const;
  // Throw std::out_of_range when there is no such key.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;

  // The member's value, added as null when the key is new.
  Value& operator[](std::string_view key);
  // Adds a member when the key is new; the bool tells whether it was added.
  std::pair<iterator, bool> try_emplace(std::string_view key);
  std::pair<iterator, bool> emplace(std::string key, Value value);
  std::pair<iterator, bool> insert(value_type member);
  // Adds the member or replaces the value of the key's member.
  std::pair<iterator, bool> insert_or_assign(std::string_view key, Value value);
  size_type erase(std::string_view key);
  iterator erase(const_iterator position);

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::ObjectAccess;
  std::vector<value_type> members_;
};

// The enumerators are always written qualified (Kind::Array), so sharing their names with the types
// above misleads no reader: the shadowing warning is off for this one line.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };
#pragma GCC diagnostic pop

// Copying, comparing and destroying a value never recurse on the thread's stack, so a value
// nested 10000 levels deep is as safe on a small stack as a flat one.
struct Value {
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  Value(double d) noexcept : data_(d) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n)
  noexcept : data_(static_cast<double>(n)) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}

  Value(const Value& other);
  Value(Value&& other) noexcept : data_(std::move(other.data_)) {}
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::Null; }
  bool IsBool() const noexcept { return kind() == Kind::Bool; }
  bool IsNumber() const noexcept { return kind() == Kind::Number; }
  bool IsString() const noexcept { return kind() == Kind::String; }
  bool IsArray() const noexcept { return kind() == Kind::Array; }
  bool IsObject() const noexcept { return kind() == Kind::Object; }

  // Throw std::bad_variant_access when the value holds another kind.
  bool AsBool() const { return std::get<bool>(data_); }
  double AsNumber() const { return std::get<double>(data_); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  std::string& AsString() { return std::get<std::string>(data_); }
  const Array& AsArray() const { return std::get<Array>(data_); }
  Array& AsArray() { return std::get<Array>(data_); }
  const Object& AsObject() const { return std::get<Object>(data_); }
  Object& AsObject() { return std::get<Object>(data_); }

  // Null when the value holds another kind.
  const std::string* IfString() const noexcept { return std::get_if<std::string>(&data_); }
  const Array* IfArray() const noexcept { return std::get_if<Array>(&data_); }
  Array* IfArray() noexcept { return std::get_if<Array>(&data_); }
  const Object* IfObject() const noexcept { return std::get_if<Object>(&data_); }
  Object* IfObject() noexcept { return std::get_if<Object>(&data_); }

  // Replaces the value by an empty one of the kind and returns it (used by the reader).
  std::string& EmplaceString() { return Reset().data_.emplace<std::string>(); }
  Array& EmplaceArray() { return Reset().data_.emplace<Array>(); }
  Object& EmplaceObject() { return Reset().data_.emplace<Object>(); }

  // Same kind and same contents; numbers compare as doubles (so 0 equals -0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;
  static Value Shallow(const Value& other);  // scalars copied, containers made empty
  Value& Reset() noexcept;                   // releases nested contents without recursion
  void ReleaseNested() noexcept;

  Storage data_;
};

inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Object::const_iterator Object::cbegin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::cend() const noexcept { return members_.end(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::size_type Object::size() const noexcept { return members_.size(); }
inline void Object::swap(Object& other) noexcept { members_.swap(other.members_); }
inline bool Object::contains(std::string_view key) const { return find(key) != end(); }
inline Object::size_type Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }
inline void swap(Object& a, Object& b) noexcept { a.swap(b); }

namespace detail {
// For the reader and for copying: the members as they are stored. Whoever changes them keeps the
// keys unique and in ascending byte order.
struct ObjectAccess {
  static std::vector<Object::value_type>& Members(Object& o) noexcept { return o.members_; }
};
}  // namespace detail

}  // namespace platform::json
