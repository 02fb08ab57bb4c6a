// Writing generic values: WriteObject and WriteValue of Tree.hpp, with the production writer's
// pieces.
#include <string>
#include <vector>

#include "platform/json/Sink.hpp"
#include "support/json/Tree.hpp"

namespace platform::json {

namespace {

using namespace detail;

// Writes with its own stack of open containers instead of recursion.
struct Frame {
  const Array* array;
  std::size_t index;
  const Object* object;
  Object::const_iterator member;
};

// Writes "{}" for an empty object and returns null; otherwise writes the opening of the object up to
// its first value, which it returns, and adds the object to the open containers.
const Value* OpenObject(Sink& out, const Object& o, std::vector<Frame>& open) {
  if (o.empty()) {
    out.Put("{}", 2);
    return nullptr;
  }
  out.Put('{');
  PutString(out, o.begin()->first);
  out.Put(':');
  open.push_back({nullptr, 0, &o, o.begin()});
  return &o.begin()->second;
}

// Writes v, then the rest of the open containers.
void PutRest(Sink& out, const Value* v, std::vector<Frame>& open) {
  for (;;) {
    switch (v->kind()) {
      case Kind::Null: out.Put("null", 4); break;
      case Kind::Bool: v->AsBool() ? out.Put("true", 4) : out.Put("false", 5); break;
      case Kind::Number: PutNumber(out, v->AsNumber()); break;
      case Kind::String: PutString(out, v->AsString()); break;
      case Kind::Array: {
        const Array& a = v->AsArray();
        if (a.empty()) {
          out.Put("[]", 2);
          break;
        }
        out.Put('[');
        open.push_back({&a, 0, nullptr, {}});
        v = &a.front();
        continue;
      }
      case Kind::Object:
        if ((v = OpenObject(out, v->AsObject(), open))) continue;
        break;
    }
    // A value is complete: go on with the next one of the innermost open container.
    for (;;) {
      if (open.empty()) return;
      Frame& f = open.back();
      if (f.array) {
        if (++f.index < f.array->size()) {
          out.Put(',');
          v = &(*f.array)[f.index];
          break;
        }
        out.Put(']');
      } else {
        if (++f.member != f.object->end()) {
          out.Put(',');
          PutString(out, f.member->first);
          out.Put(':');
          v = &f.member->second;
          break;
        }
        out.Put('}');
      }
      open.pop_back();
    }
  }
}

void PutValue(Sink& out, const Value& value) {
  std::vector<Frame> open;
  PutRest(out, &value, open);
}

void PutObject(Sink& out, const Object& object) {
  std::vector<Frame> open;
  if (const Value* first = OpenObject(out, object, open)) PutRest(out, first, open);
}

}  // namespace

std::string WriteValue(const Value& value) {
  std::string out;
  {
    Sink sink(out);
    PutValue(sink, value);
  }
  return out;
}

std::string WriteObject(const Object& object) {
  std::string out;
  {
    Sink sink(out);
    PutObject(sink, object);
  }
  return out;
}

}  // namespace platform::json
