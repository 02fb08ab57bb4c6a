#include "platform/json/Value.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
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
  copy.AsObject()["a"].AsArray()[1].AsObject()["b"] = Value("y");
  EXPECT_NE(copy, original);
  EXPECT_EQ(WriteValue(original), R"({"a":[1,{"b":"x"}]})");
  EXPECT_EQ(WriteValue(copy), R"({"a":[1,{"b":"y"}]})");
}

TEST(ValueTest, AssignsFromItsOwnChild) {
  Value v(Array{Value(Array{Value(Array{Value(1)})}), Value(2)});
  v = std::move(v.AsArray()[0]);
  EXPECT_EQ(WriteValue(v), "[[1]]");
  Value w(Object{{"k", Value(Array{Value("x")})}});
  w = w.AsObject()["k"];
  EXPECT_EQ(WriteValue(w), R"(["x"])");
}

// Runs `work` on a thread whose stack is far smaller than what recursion over the value would need.
void OnSmallStack(std::function<void()> work) {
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
    for (std::size_t i = 0; i < MaxDepth - 2; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += "[1,2]";
    for (std::size_t i = MaxDepth - 2; i-- > 0;) text += i % 2 ? '}' : ']';
    Value read;
    ASSERT_FALSE(ReadValue(text, read).has_value());
    EXPECT_EQ(WriteValue(read), text);
    {
      const Value copy = read;
      EXPECT_EQ(copy, read);
    }
    std::optional<Object> object;
    ASSERT_FALSE(ReadObject("{\"x\":" + text + "}", object).has_value());
    const std::string written = WriteObject(*object);
    EXPECT_EQ(written, "{\"x\":" + text + "}");

    // Deeper than the reader allows: made by code.
    Value deep;
    for (int i = 0; i < 200000; ++i) {
      Array pair;
      pair.push_back(std::move(deep));
      pair.emplace_back(i);
      deep = Value(std::move(pair));
    }
    Value other = deep;
    EXPECT_EQ(other, deep);
    other = Value();
    deep = Value(Object{{"k", std::move(deep)}});
  });
}

}  // namespace
