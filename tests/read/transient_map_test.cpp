#include "read/transient_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/stopwatch.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSecondNs = 1'000'000'000;

TEST(TransientMapTest, InsertKeepsTheFirstValueAndItsDeadline) {
  TransientMap<std::string, int> map(1s);
  EXPECT_TRUE(map.insert("a", 1));
  const int64_t firstExpiry = map.at("a").deadline.expiryTime();
  EXPECT_FALSE(map.insert("a", 2));
  EXPECT_EQ(map.at("a").value, 1);
  EXPECT_EQ(map.at("a").deadline.expiryTime(), firstExpiry);
  EXPECT_EQ(map.size(), 1u);
}

TEST(TransientMapTest, ExpiredEntriesStayVisibleUntilRemoved) {
  TransientMap<uint32_t, std::string> map(1s);
  map.insert(7, "seven");
  const int64_t later = steadyNowNs() + 2 * kSecondNs;
  ASSERT_TRUE(map.at(7).deadline.expiredAt(later));
  EXPECT_TRUE(map.contains(7));
  EXPECT_EQ(map.at(7).value, "seven");

  map.removeExpired(later);
  EXPECT_FALSE(map.contains(7));
  try {
    map.at(7);
    FAIL() << "at() of an expired key did not throw";
  } catch (const TransientMapException& e) {
    EXPECT_STREQ(e.what(), "the requested element does not exist");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

TEST(TransientMapTest, RestartedEntrySurvivesAnotherLifetime) {
  TransientMap<uint32_t, int> map(1s);
  map.insert(1, 10);
  map.insert(2, 20);
  const int64_t insertedBy = steadyNowNs();
  while (steadyNowNs() == insertedBy) {
  }
  // Entry 1 is restarted (as an owner does after a state change), strictly after both were
  // inserted; at one lifetime after the insertions only the restarted entry is left.
  map.at(1).deadline.reset();
  map.removeExpired(insertedBy + kSecondNs);
  EXPECT_TRUE(map.contains(1));
  EXPECT_FALSE(map.contains(2));
}

TEST(TransientMapTest, ValuesAreReleasedWhenErasedOrExpired) {
  auto value = std::make_shared<int>(5);
  TransientMap<uint32_t, std::shared_ptr<int>> map(1s);
  map.insert(1, value);
  map.insert(2, value);
  EXPECT_EQ(value.use_count(), 3);
  map.erase(1);
  map.erase(99);  // absent: nothing happens
  EXPECT_EQ(value.use_count(), 2);
  map.removeExpired(steadyNowNs() + 2 * kSecondNs);
  EXPECT_EQ(value.use_count(), 1);
}

TEST(TransientMapTest, OwnerMayEraseWhileWalking) {
  TransientMap<uint32_t, int> map(10s);
  for (uint32_t key = 0; key < 10; ++key) map.insert(key, static_cast<int>(key));
  for (auto it = map.begin(); it != map.end();) {
    it = it->second.value % 2 == 0 ? map.erase(it) : std::next(it);
  }
  EXPECT_EQ(map.size(), 5u);
  for (const auto& [key, entry] : map) EXPECT_EQ(key % 2, 1u);
}

}  // namespace
}  // namespace lyr
