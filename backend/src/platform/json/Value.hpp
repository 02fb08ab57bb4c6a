#pragma once
// A generic JSON value: null, boolean, number (a double), text, list or object.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::json {

struct Value;
using Array = std::vector<Value>;
// Keys in ascending byte order (std::string compares its bytes as unsigned char).
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };

// Copying, comparing and destroying a value never recurse on the thread's stack, so a value
// nested 10000 levels deep is as safe on a small stack as a flat one.
struct Value {
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  Value(double d) noexcept : data_(d) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) noexcept : data_(static_cast<double>(n)) {}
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
  Value& Reset() noexcept;                // releases nested contents without recursion
  void ReleaseNested() noexcept;

  Storage data_;
};

}  // namespace platform::json
