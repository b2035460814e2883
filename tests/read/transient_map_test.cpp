/*
 * Checks a map whose entries each carry a deadline. Expiry alone hides nothing: an entry stays
 * readable until removeExpired() runs, and neither a lookup nor a repeated insert extends its
 * life, while resetting its deadline does. A fake clock moves time by exact steps, so the boundary
 * can be tested without waiting.
 */
#include "read/transient_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

TEST(TransientMapTest, InsertKeepsTheFirstValueAndItsDeadline) {
  FakeClock clock;
  TransientMap<std::string, int> map(1s, clock);
  EXPECT_TRUE(map.insert("a", 1));
  clock.advance(500ms);
  EXPECT_FALSE(map.insert("a", 2));
  EXPECT_EQ(map.at("a").value, 1);
  // One second after the first insert; the refused one at 500 ms would have given 1.5 s.
  EXPECT_EQ(map.at("a").deadline.expiryTime(), FakeClock::kStartNs + 1'000'000'000);
  EXPECT_EQ(map.size(), 1u);
}

TEST(TransientMapTest, ExpiredEntriesStayVisibleUntilRemoved) {
  FakeClock clock;
  TransientMap<uint32_t, std::string> map(1s, clock);
  map.insert(7, "seven");
  map.insert(8, "eight");
  clock.advance(999ms);
  map.removeExpired();
  EXPECT_TRUE(map.contains(7));
  // Now exactly 1000 ms old, which already counts as expired; at 999 ms the entry was kept.
  clock.advance(1ms);  // reading does not renew
  EXPECT_EQ(map.at(7).value, "seven");
  EXPECT_TRUE(map.contains(8));

  map.removeExpired();
  EXPECT_FALSE(map.contains(7));
  EXPECT_TRUE(map.empty());
  try {
    map.at(7);
    FAIL() << "at() of an expired key did not throw";
  } catch (const TransientMapException& e) {
    EXPECT_STREQ(e.what(), "the requested element does not exist");
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

TEST(TransientMapTest, RestartedEntrySurvivesAnotherLifetime) {
  FakeClock clock;
  TransientMap<uint32_t, int> map(1s, clock);
  map.insert(1, 10);
  map.insert(2, 20);
  clock.advance(900ms);
  // Restarted at 900 ms, entry 1 now lasts until 1900 ms, while entry 2 still ends at 1000 ms.
  map.at(1).deadline.reset();  // as an owner does after a state change
  clock.advance(100ms);
  map.removeExpired();
  EXPECT_TRUE(map.contains(1));
  EXPECT_FALSE(map.contains(2));
  clock.advance(900ms);
  map.removeExpired();
  EXPECT_FALSE(map.contains(1));
}

TEST(TransientMapTest, ValuesAreReleasedWhenErasedOrExpired) {
  FakeClock clock;
  auto value = std::make_shared<int>(5);
  TransientMap<uint32_t, std::shared_ptr<int>> map(1s, clock);
  map.insert(1, value);
  map.insert(2, value);
  // The test's own pointer and one copy per entry.
  EXPECT_EQ(value.use_count(), 3);
  map.erase(1);
  map.erase(99);  // absent: nothing happens
  EXPECT_EQ(value.use_count(), 2);
  clock.advance(2s);
  map.removeExpired();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(TransientMapTest, OwnerMayEraseWhileWalking) {
  TransientMap<uint32_t, int> map(10s);
  for (uint32_t key = 0; key < 10; ++key) map.insert(key, static_cast<int>(key));
  for (auto it = map.begin(); it != map.end();) {
    // erase() returns the following iterator; stepping on from the erased one would be invalid.
    it = it->second.value % 2 == 0 ? map.erase(it) : std::next(it);
  }
  EXPECT_EQ(map.size(), 5u);
  for (const auto& [key, entry] : map) EXPECT_EQ(key % 2, 1u);
}

}  // namespace
}  // namespace lyr
