/*
 * Checks the generic JSON tree: building values, copying, assigning, and the sorted map of an
 * object's members. Most results are compared through the writer, because its text shows structure
 * and key order at once. The last tests use the reader to build large and very deep trees, then
 * run the tree operations on a thread with a small stack, where recursion by depth would crash.
 */
#include "support/json/Tree.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/json/Reader.hpp"
#include "platform/json/Writer.hpp"

namespace {

using namespace platform::json;

TEST(ValueTest, ConstructsEachKind) {
  EXPECT_TRUE(Value().IsNull());
  EXPECT_TRUE(Value(nullptr).IsNull());
  EXPECT_TRUE(Value(true).IsBool());
  EXPECT_EQ(Value(3).AsNumber(), 3.0);
  EXPECT_EQ(Value(2.5).AsNumber(), 2.5);
  // A pointer converts to bool by a built-in conversion, which C++ prefers over building a
  // std::string, so text literals need their own handling.
  EXPECT_EQ(Value("text").AsString(), "text");  // not a boolean
  EXPECT_EQ(Value(std::string("text")).AsString(), "text");
  EXPECT_TRUE(Value(Array{}).IsArray());
  EXPECT_TRUE(Value(Object{}).IsObject());
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(), Value(Object{}));
}

TEST(ValueTest, CopiesAreIndependent) {
  Value original(Object{{"a", Value(Array{Value(1), Value(Object{{"b", Value("x")}})})}});
  Value copy = original;
  EXPECT_EQ(copy, original);
  // The change is made three levels down, where a copy that shared inner nodes would alter the
  // original as well.
  copy.AsObject()["a"].AsArray()[1].AsObject()["b"] = Value("y");
  EXPECT_NE(copy, original);
  EXPECT_EQ(WriteValue(original), R"({"a":[1,{"b":"x"}]})");
  EXPECT_EQ(WriteValue(copy), R"({"a":[1,{"b":"y"}]})");
}

TEST(ValueTest, AssignsFromItsOwnChild) {
  Value v(Array{Value(Array{Value(Array{Value(1)})}), Value(2)});
  // The source lives inside the target, so it must be taken out before the old content is
  // destroyed. From [[[1]],2] the first child, [[1]], remains.
  v = std::move(v.AsArray()[0]);
  EXPECT_EQ(WriteValue(v), "[[1]]");
  Value w(Object{{"k", Value(Array{Value("x")})}});
  // The same hazard with a copy: the child must be copied before its parent goes away.
  w = w.AsObject()["k"];
  EXPECT_EQ(WriteValue(w), R"(["x"])");
}

// An object keeps one member per key in ascending byte order whatever order they come in.
TEST(ValueTest, ObjectKeepsKeysUniqueAndSorted) {
  Object o{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};  // as std::map: the first "b" stays
  EXPECT_EQ(WriteObject(o), R"({"a":2,"b":1})");
  EXPECT_EQ(o.size(), 2u);

  o["c"] = Value("new");
  o["a"] = Value(20);
  // The flag tells whether a member was added. insert_or_assign overwrites an existing one, while
  // try_emplace and emplace leave it alone, so a stays 20 and not 99.
  EXPECT_FALSE(o.insert_or_assign("b", Value(10)).second);
  EXPECT_TRUE(o.insert_or_assign("", Value(true)).second);
  EXPECT_FALSE(o.try_emplace("c").second);
  EXPECT_FALSE(o.emplace("a", Value(99)).second);
  EXPECT_EQ(WriteObject(o), R"({"":true,"a":20,"b":10,"c":"new"})");

  ASSERT_NE(o.find("b"), o.end());
  EXPECT_EQ(o.find("b")->second, Value(10));
  // These misses fall between two keys and behind the last one. The byte 0xC3 must count as
  // unsigned to sort after c.
  EXPECT_EQ(o.find("bb"), o.end());
  EXPECT_EQ(o.find("\xC3\xA9"), o.end());
  EXPECT_TRUE(o.contains(""));
  EXPECT_EQ(o.count("z"), 0u);
  EXPECT_EQ(o.at("c"), Value("new"));
  EXPECT_THROW(o.at("z"), std::out_of_range);

  EXPECT_EQ(o.erase("a"), 1u);
  EXPECT_EQ(o.erase("a"), 0u);
  EXPECT_EQ(WriteObject(o), R"({"":true,"b":10,"c":"new"})");
  EXPECT_EQ(o, (Object{{"c", Value("new")}, {"", Value(true)}, {"b", Value(10)}}));
  EXPECT_NE(o, (Object{{"c", Value("new")}, {"", Value(true)}, {"b", Value(11)}}));
  o.clear();
  EXPECT_TRUE(o.empty());
}

// Objects read with many members, out of order and with repeated keys, come out sorted with the
// last value of each key.
TEST(ValueTest, ReadsLargeObjectsSortedWithLastValues) {
  // With 5 members the text lists k4_4 down to k0_0, then repeats 0 and 3 with "again" and finally
  // 0 with "last": eight entries, five distinct keys. Key 0 must end as "last", key 3 as "again"
  // and the others as their number.
  for (const int members : {5, 40, 300}) {
    SCOPED_TRACE(members);
    std::string text = "{";
    for (int i = members; i-- > 0;)
      text += "\"k" + std::to_string(i % 7) + "_" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    for (int i = 0; i < members; i += 3)
      text += "\"k" + std::to_string(i % 7) + "_" + std::to_string(i) + "\":\"again\",";
    text += "\"k0_0\":\"last\"}";
    std::optional<Object> object;
    ASSERT_FALSE(ReadObject(text, object).has_value());
    ASSERT_EQ(object->size(), static_cast<std::size_t>(members));
    // Strictly ascending neighbours prove both the order and that no key occurs twice.
    for (auto i = object->begin(); std::next(i) != object->end(); ++i) EXPECT_LT(i->first, std::next(i)->first);
    for (int i = 0; i < members; ++i) {
      const Value& v = object->at("k" + std::to_string(i % 7) + "_" + std::to_string(i));
      EXPECT_EQ(v, i == 0 ? Value("last") : i % 3 == 0 ? Value("again") : Value(i));
    }
  }
}

// Runs `work` on a thread whose stack is far smaller than what recursion over the value would need.
void OnSmallStack(std::function<void()> work) {
  // The thread gets only a pointer to work, which stays alive because the join comes before the
  // return.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Reading, writing, copying, comparing and dropping deep values never recurse on the stack.
TEST(ValueTest, DeepValuesOnASmallStack) {
  OnSmallStack([] {
    std::string text;
    // MaxDepth - 2 wrappers and the inner [1,2] make MaxDepth - 1 levels, which leaves room for
    // the object put around the text further down.
    for (std::size_t i = 0; i < MaxDepth - 2; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += "[1,2]";
    for (std::size_t i = MaxDepth - 2; i-- > 0;) text += i % 2 ? '}' : ']';
    Value read;
    ASSERT_FALSE(ReadValue(text, read).has_value());
    EXPECT_EQ(WriteValue(read), text);
    {
      // The inner block ends the copy's life here, so dropping a deep tree is tried on the small
      // stack as well.
      const Value copy = read;
      EXPECT_EQ(copy, read);
    }
    std::optional<Object> object;
    ASSERT_FALSE(ReadObject("{\"x\":" + text + "}", object).has_value());
    const std::string written = WriteObject(*object);
    EXPECT_EQ(written, "{\"x\":" + text + "}");

    // Deeper than the reader allows: made by code.
    Value deep;
    // Each round wraps the former value as the first element of a new pair, moving it so that
    // nothing is copied. The result is 200000 levels deep.
    for (int i = 0; i < 200000; ++i) {
      Array pair;
      pair.push_back(std::move(deep));
      pair.emplace_back(i);
      deep = Value(std::move(pair));
    }
    Value other = deep;
    EXPECT_EQ(other, deep);
    // Assigning null releases the whole copy at once; the moved original is released when the
    // lambda ends.
    other = Value();
    deep = Value(Object{{"k", std::move(deep)}});
  });
}

}  // namespace
