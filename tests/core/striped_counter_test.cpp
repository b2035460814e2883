/*
 * Checks a counter that spreads its adds over several slots and sums them in load(). Adds are made
 * from other threads so that they may land in different slots, and each thread is joined before
 * the sum is read. Counters obtained by name are shared through the process-wide registry, so
 * their names carry the test's prefix.
 */
#include "core/striped_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "core/stats_registry.h"

namespace lyr {
namespace {

// Every add of every thread is counted once, whichever slots the threads' CPUs chose.
TEST(StripedCounterTest, SumsTheAddsOfManyThreads) {
  StripedCounter counter;
  constexpr int kThreads = 16;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kAdds; ++i) {
        if (i % 2 == 0) {
          counter++;
        } else {
          counter.add(static_cast<uint64_t>(t));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  uint64_t expected = 0;
  // Each thread makes 10000 increments of 1 and 10000 adds of t, so thread 3 contributes 10000 +
  // 30000 = 40000. All 16 threads together give 1360000.
  for (int t = 0; t < kThreads; ++t) expected += kAdds / 2 + uint64_t(kAdds / 2) * t;
  EXPECT_EQ(counter.load(), expected);
}

TEST(StripedCounterTest, StoreSetsTheSumAndWrapsLikeAPlainCounter) {
  StripedCounter counter;
  std::thread([&counter] { counter.add(40); }).join();
  counter.add(2);
  EXPECT_EQ(counter.load(), 42u);
  // The 40 and the 2 may sit in different slots, so store() has to clear the others as well;
  // setting one slot to 7 could leave the sum too high.
  counter.store(7);
  EXPECT_EQ(counter.load(), 7u);
  counter.add(UINT64_MAX);  // a subtraction of 1, as for a plain atomic counter
  EXPECT_EQ(counter.load(), 6u);
}

TEST(StripedCounterTest, OneNameGivesOneCounterWhoseSumTheStatisticsShow) {
  StripedCounter& hits = getStripedCounter("StripedCounterTest.hits");
  EXPECT_EQ(&hits, &getStripedCounter("StripedCounterTest.hits"));
  EXPECT_NE(&hits, &getStripedCounter("StripedCounterTest.misses"));
  // The counter outlives the test, so a repeated run in the same process would otherwise start
  // from 6.
  hits.store(0);
  std::thread([&hits] { hits.add(5); }).join();
  hits++;
  const auto snapshot = StatsRegistry::instance().snapshot();
  EXPECT_EQ(snapshot.at("StripedCounterTest.hits"), 6u);
  EXPECT_EQ(snapshot.at("StripedCounterTest.misses"), 0u);
}

// "reset" on the statistics file zeroes striped counters like plain ones, whatever slots hold
// their counts; live-object counts are spared.
TEST(StripedCounterTest, RegistryResetZeroesEverySlot) {
  StripedCounter& hits = getStripedCounter("StripedCounterTest.resetHits");
  // The "objects." prefix is what spares this counter from the reset.
  StripedCounter& live = getStripedCounter("objects.StripedCounterTestLive");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&hits] { hits.add(3); });
  for (std::thread& thread : threads) thread.join();
  live.store(4);
  StatsRegistry::instance().resetCounters();
  EXPECT_EQ(hits.load(), 0u);
  EXPECT_EQ(StatsRegistry::instance().snapshot().at("StripedCounterTest.resetHits"), 0u);
  EXPECT_EQ(live.load(), 4u);
  hits++;
  EXPECT_EQ(hits.load(), 1u);
}

}  // namespace
}  // namespace lyr
