#include "platform/httpclient/Slots.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::httpclient::Slots;

// An id names one object only: once it is taken out, its id finds nothing, also after its slot is
// given to another object; ids of objects still in keep finding them.
TEST(Slots, AnIdFindsItsObjectOnlyWhileItIsIn) {
  Slots<std::string> slots;
  auto a = std::make_unique<std::string>("a");
  auto b = std::make_unique<std::string>("b");
  const uint64_t idA = slots.Add(a);
  const uint64_t idB = slots.Add(b);
  EXPECT_EQ(a, nullptr);
  EXPECT_NE(idA, 0u);
  EXPECT_NE(idA, idB);
  ASSERT_NE(slots.Find(idA), nullptr);
  EXPECT_EQ(*slots.Find(idA), "a");

  std::unique_ptr<std::string> taken = slots.Take(idA);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, "a");
  EXPECT_EQ(slots.Find(idA), nullptr);
  EXPECT_EQ(slots.Take(idA), nullptr) << "taken twice";

  auto c = std::make_unique<std::string>("c");
  const uint64_t idC = slots.Add(c);  // takes the freed slot
  EXPECT_NE(idC, idA);
  EXPECT_EQ(slots.Find(idA), nullptr) << "an old id finds the slot's new object";
  EXPECT_EQ(*slots.Find(idC), "c");
  EXPECT_EQ(*slots.Find(idB), "b");
  EXPECT_EQ(slots.Find(0), nullptr);
  EXPECT_EQ(slots.Find((uint64_t{1} << 32) | 7), nullptr);  // a slot that was never made
  EXPECT_EQ(slots.Size(), 2u);
}

// Objects may be taken out while they are visited, as a loop ends every connection it has.
TEST(Slots, EachObjectIsVisitedOnceWhileTheyAreTakenOut) {
  Slots<int> slots;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    auto o = std::make_unique<int>(i);
    ids.push_back(slots.Add(o));
  }
  slots.Take(ids[1]);
  std::vector<int> seen;
  slots.ForEach([&](int& v) {
    seen.push_back(v);
    slots.Take(ids[static_cast<std::size_t>(v)]);
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 3, 4}));
  EXPECT_EQ(slots.Size(), 0u);
  for (uint64_t id : ids) EXPECT_EQ(slots.Find(id), nullptr);
}

}  // namespace
