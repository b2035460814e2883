#include "write/recent_writes_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/stats_registry.h"
#include "tests/support/fake_clock.h"
#include "tests/write/write_test_cluster.h"

namespace lyr {
namespace {

constexpr uint64_t kB = kLyrBlockSize;

// How much each of the cache's counters grew since construction.
class CounterDeltas {
 public:
  CounterDeltas() : start_(StatsRegistry::instance().snapshot()) {}
  uint64_t operator[](const std::string& name) const {
    const std::string full = "RecentWritesCache." + name;
    return StatsRegistry::instance().snapshot()[full] - start_.at(full);
  }

 private:
  std::map<std::string, uint64_t> start_;
};

class RecentWritesCacheTest : public ::testing::Test {
 protected:
  // Reads [offset, offset + size): whether the cache served it, and (when it did) whether the
  // bytes are those of `data_`.
  bool served(uint64_t offset, uint64_t size) {
    std::vector<uint8_t> out(size);
    if (!cache_.read(offset, size, out.data())) {
      return false;
    }
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data_.begin() + offset));
    return true;
  }
  void write(uint64_t offset, uint64_t size) { cache_.write(offset, size, data_.data() + offset); }
  // Three reads inside the tracked range turn the cache on.
  void enable() {
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(served(cache_.rangeBegin(), 1));
    }
    ASSERT_TRUE(cache_.isEnabled());
  }

  std::vector<uint8_t> data_ = test::randomBytes(8 * 1024 * 1024, 1);
  test::FakeClock clock_;
  RecentWritesCache cache_{1024 * 1024, clock_};  // 16 blocks
  CounterDeltas counters_;
};

TEST_F(RecentWritesCacheTest, WhileOffTheRangeFollowsTheWrites) {
  struct Step {
    uint64_t offset;
    uint64_t size;
    uint64_t begin;
    uint64_t end;
  };
  const std::vector<Step> steps{
      {1000, 100, 1000, 1100},  // first write
      {1100, 50, 1000, 1150},   // right at the end: extends
      {1050, 10, 1000, 1150},   // inside: unchanged
      {1151, 10, 1151, 1161},   // one byte past the end: restarts
      {1161, 2 * 1024 * 1024, 1161 + 2 * 1024 * 1024 - 1024 * 1024, 1161 + 2 * 1024 * 1024},
      {0, 3 * 1024 * 1024, 2 * 1024 * 1024, 3 * 1024 * 1024},  // keeps its last 1 MiB
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.offset);
    write(step.offset, step.size);
    EXPECT_EQ(cache_.rangeBegin(), step.begin);
    EXPECT_EQ(cache_.rangeEnd(), step.end);
    EXPECT_FALSE(cache_.isEnabled());
  }
  EXPECT_FALSE(served(steps.back().begin, 10));
  EXPECT_EQ(counters_["disabled.hit"], 1u);
}

TEST_F(RecentWritesCacheTest, TheThirdReadInRangeTurnsItOnForLaterWrites) {
  write(0, 100'000);
  EXPECT_FALSE(served(10, 10));
  EXPECT_FALSE(served(20, 10));
  EXPECT_FALSE(served(30, 10));  // enables at its end; not served itself
  EXPECT_TRUE(cache_.isEnabled());
  EXPECT_EQ(counters_["enable-count"], 1u);
  EXPECT_EQ(counters_["disabled.hit"], 3u);
  // What was written before is not held; what is written now is.
  EXPECT_FALSE(served(10, 10));
  write(100'000, 200'000);
  EXPECT_TRUE(served(100'000, 200'000));
  EXPECT_TRUE(served(150'001, 7));
  EXPECT_FALSE(served(299'990, 11));  // straddles the end
  EXPECT_EQ(counters_["enabled.hit"], 2u);
  EXPECT_EQ(counters_["enabled.miss"], 2u);
}

TEST_F(RecentWritesCacheTest, HoldsAtMostItsSizeOfTheLatestBytes) {
  write(0, 100);
  enable();
  // Starts inside a block: the block with its first bytes is evicted again.
  write(10, 3 * 1024 * 1024);
  const uint64_t end = 10 + 3 * 1024 * 1024;
  EXPECT_EQ(cache_.rangeEnd(), end);
  EXPECT_EQ(cache_.rangeBegin(), (end - 1024 * 1024) / kB * kB + kB);
  EXPECT_TRUE(served(cache_.rangeBegin(), end - cache_.rangeBegin()));
  EXPECT_FALSE(served(cache_.rangeBegin() - 1, 2));
}

TEST_F(RecentWritesCacheTest, AWriteAwayFromTheRangeRestartsIt) {
  write(0, 100);
  enable();
  write(5 * kB, 1000);
  write(5 * kB + 1000, 1000);
  EXPECT_TRUE(served(5 * kB, 2000));
  write(7 * kB, 10);
  EXPECT_FALSE(served(5 * kB, 10));
  EXPECT_TRUE(served(7 * kB, 10));
}

TEST_F(RecentWritesCacheTest, DropCountsOnlyWhenDataIsDiscarded) {
  write(0, 100);
  cache_.drop();
  EXPECT_EQ(counters_["dropped"], 0u);  // off
  write(0, 100);
  enable();
  cache_.drop();
  EXPECT_EQ(counters_["dropped"], 0u);  // on, holding nothing
  write(0, 100);
  cache_.drop();
  EXPECT_EQ(counters_["dropped"], 1u);
  EXPECT_FALSE(served(0, 10));
  EXPECT_TRUE(cache_.isEnabled());
}

TEST_F(RecentWritesCacheTest, DataOlderThanTwoSecondsIsNeverServed) {
  write(0, 100);
  enable();
  write(0, 2 * kB);
  clock_.advance(std::chrono::seconds(1));
  write(2 * kB, kB);
  EXPECT_TRUE(served(0, 10));
  clock_.advance(std::chrono::milliseconds(1001));
  // The first two blocks expired; the third is 1.001 s old.
  EXPECT_FALSE(served(0, 10));
  EXPECT_EQ(cache_.rangeBegin(), 2 * kB);
  EXPECT_TRUE(served(2 * kB, 10));
  clock_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(served(2 * kB, 10));
  EXPECT_EQ(cache_.rangeBegin(), cache_.rangeEnd());
  EXPECT_EQ(counters_["enabled.miss"], 2u);
}

TEST_F(RecentWritesCacheTest, AWindowWithoutReadsInRangeTurnsItOff) {
  write(0, 100);
  enable();
  write(0, kB);
  // Served reads count but do not end the window; a write after it does.
  clock_.advance(std::chrono::milliseconds(900));
  EXPECT_TRUE(served(0, 10));
  clock_.advance(std::chrono::milliseconds(200));
  write(kB, 10);  // ends a window that had a read in range: stays on
  EXPECT_TRUE(cache_.isEnabled());
  clock_.advance(std::chrono::milliseconds(1100));
  write(kB + 10, 10);  // ends a window without one: off
  EXPECT_FALSE(cache_.isEnabled());
  EXPECT_EQ(counters_["disable-count"], 1u);
}

}  // namespace
}  // namespace lyr
