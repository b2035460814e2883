#include "core/pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/periodic_operation_thread.h"
#include "tests/support/captured_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

// An item that records its destruction, so a test sees what a pool kept and what it destroyed.
struct Probe {
  static constexpr const char* kTypeName = "PoolTestProbe";
  Probe(int id, std::vector<int>& destroyed) : id(id), destroyed(destroyed) {}
  ~Probe() { destroyed.push_back(id); }
  int id;
  std::vector<int>& destroyed;
};
using Item = std::unique_ptr<Probe>;

struct PoolTest : ::testing::Test {
  Item make(int id) { return std::make_unique<Probe>(id, destroyed); }
  std::vector<int> destroyed;
};

int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      count += entry->d_name[0] != '.';
    }
    closedir(dir);
  }
  return count;
}

uint64_t liveEntries() {
  return StatsRegistry::instance().snapshot().at(
      "objects.Pool<std::unique_ptr<PoolTestProbe>>::ItemEntry");
}

TEST_F(PoolTest, ZeroCapacityAndIdleTimeKeepsNothing) {
  Pool<Item> pool(0, 0);
  pool.put(make(1));
  EXPECT_EQ(destroyed, std::vector<int>{1});
  EXPECT_EQ(pool.get(), nullptr);  // a fresh default-constructed item
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(PoolTest, CapacityBoundsAPoolWithoutIdleTime) {
  Pool<Item> pool(2, 0);
  pool.put(make(1));
  pool.put(make(2));
  pool.put(make(3));
  EXPECT_EQ(destroyed, std::vector<int>{3});
  EXPECT_EQ(liveEntries(), 2u);
  EXPECT_EQ(pool.get()->id, 2);  // last in, first out
  EXPECT_EQ(pool.get()->id, 1);
  EXPECT_EQ(pool.get(), nullptr);
  EXPECT_EQ(liveEntries(), 0u);
}

TEST_F(PoolTest, GetWithAMakerMakesOnlyWhenNothingIsIdle) {
  Pool<Item> pool(1, 0);
  int made = 0;
  auto maker = [&] {
    ++made;
    return make(9);
  };
  pool.put(make(1));
  EXPECT_EQ(pool.get(maker)->id, 1);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(pool.get(maker)->id, 9);
  EXPECT_EQ(made, 1);
}

TEST_F(PoolTest, SetCapacityShrinksAtOnceKeepingTheMostRecent) {
  Pool<Item> pool(1024, 0);
  for (int i = 0; i < 30; ++i) {
    pool.put(make(i));
  }
  pool.setCapacity(10);
  EXPECT_EQ(pool.idleCount(), 10u);
  EXPECT_EQ(destroyed.size(), 20u);
  EXPECT_EQ(destroyed.front(), 0);  // oldest first
  EXPECT_EQ(pool.get()->id, 29);
}

TEST_F(PoolTest, IdleTimeKeepsTheSurplusUntilItExpires) {
  test::FakeClock clock;
  Pool<Item> pool(12, 20'000, clock);
  for (int i = 0; i < 20; ++i) {
    pool.put(make(i));
  }
  EXPECT_EQ(pool.idleCount(), 20u);
  clock.advance(std::chrono::microseconds(19'999));
  pool.removeExpiredItems();
  EXPECT_EQ(pool.idleCount(), 20u);
  clock.advance(std::chrono::microseconds(1));  // expired at the exact end of the idle time
  pool.removeExpiredItems();
  EXPECT_EQ(pool.idleCount(), 12u);
  EXPECT_EQ(destroyed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  pool.removeExpiredItems();
  EXPECT_EQ(pool.idleCount(), 12u);  // the capacity survives however long it idles
  EXPECT_EQ(pool.get()->id, 19);
}

TEST_F(PoolTest, ExpiryStopsAtTheFirstUnexpiredEntryFromTheBack) {
  test::FakeClock clock;
  Pool<Item> pool(0, 50'000, clock);
  pool.put(make(1));
  clock.advance(std::chrono::milliseconds(60));
  pool.put(make(2));
  pool.removeExpiredItems();
  EXPECT_EQ(destroyed, std::vector<int>{1});
  EXPECT_EQ(pool.idleCount(), 1u);
}

TEST_F(PoolTest, CleanupThreadRemovesExpiredSurplusEverySecond) {
  test::FakeClock clock;
  Pool<Item> pool(1, 1, clock);
  pool.put(make(1));
  pool.put(make(2));
  ASSERT_TRUE(clock.awaitWaiters(1));  // the first round, at start, found nothing expired
  EXPECT_EQ(pool.idleCount(), 2u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(test::eventually([&] { return pool.idleCount() == 1; }));
  EXPECT_EQ(destroyed, std::vector<int>{1});
}

TEST_F(PoolTest, OnlyAPoolWithIdleTimeStartsAThread) {
  // A thread started and joined first, so that a helper thread a runtime starts along with the
  // first thread (ThreadSanitizer's) is counted before, not taken for the pool's.
  std::thread([] {}).join();
  const int before = threadCount();
  {
    Pool<Item> withoutIdleTime(100, 0);
    EXPECT_EQ(threadCount(), before);
  }
  {
    Pool<Item> withIdleTime(12, 3'000'000);
    EXPECT_EQ(threadCount(), before + 1);
  }
  EXPECT_EQ(threadCount(), before);  // destruction stops and joins the thread
}

TEST_F(PoolTest, DestructionDestroysIdleItems) {
  {
    Pool<Item> pool(5, 0);
    pool.put(make(1));
    pool.put(make(2));
  }
  EXPECT_EQ(destroyed.size(), 2u);
}

TEST_F(PoolTest, ConcurrentGetAndPutLoseNothing) {
  Pool<Item> pool(4, 0);
  std::atomic<int> created{0};
  std::mutex destroyedMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        Item item = pool.get();
        if (!item) {
          std::lock_guard lock(destroyedMutex);
          item = make(created++);
        }
        std::lock_guard lock(destroyedMutex);
        pool.put(std::move(item));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(static_cast<size_t>(created.load()), destroyed.size() + pool.idleCount());
  EXPECT_LE(pool.idleCount(), 4u);
}

TEST(PeriodicOperationThreadTest, RunsAtOnceAndStopsOnDestruction) {
  std::mutex mutex;
  std::condition_variable ran;
  int runs = 0;
  {
    PeriodicOperationThread thread;
    thread.start("quick", std::chrono::hours(1), [&] {
      std::lock_guard lock(mutex);
      ++runs;
      ran.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(60), [&] { return runs > 0; }));
  }  // the hour-long wait must end at once for this to return
  EXPECT_EQ(runs, 1);
}

// Start and end times of each run on the test's clock, recorded by the operation itself.
struct RunLog {
  explicit RunLog(Clock& clock) : clock(clock) {}
  void begin() {
    std::lock_guard lock(mutex);
    starts.push_back(clock.now());
  }
  void end() {
    std::lock_guard lock(mutex);
    ends.push_back(clock.now());
  }
  size_t runs() {
    std::lock_guard lock(mutex);
    return ends.size();
  }
  void waitForRuns(size_t count) { ASSERT_TRUE(test::eventually([&] { return runs() >= count; })); }
  Clock& clock;
  std::mutex mutex;
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
};

// A slow run (it moves the clock 150 ms on) is followed by the whole period, counted from its end.
TEST(PeriodicOperationThreadTest, ThePeriodCountsFromTheEndOfARun) {
  test::FakeClock clock;
  RunLog log(clock);
  PeriodicOperationThread thread(clock);
  thread.start("slow", std::chrono::milliseconds(100), [&] {
    log.begin();
    clock.advance(std::chrono::milliseconds(150));
    log.end();
  });
  log.waitForRuns(1);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(std::chrono::milliseconds(99));
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(log.runs(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  log.waitForRuns(2);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.starts[1] - log.ends[0], 100'000'000);
}

TEST(PeriodicOperationThreadTest, FailingRunsAreLoggedAndRetriedAfterOneSecond) {
  test::CapturedLog log;
  test::FakeClock clock;
  RunLog runs(clock);
  {
    PeriodicOperationThread thread(clock);
    thread.start("Flaky worker", std::chrono::milliseconds(1), [&] {
      runs.begin();
      runs.end();
      throw std::runtime_error("disk on fire");
    });
    runs.waitForRuns(1);
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(std::chrono::milliseconds(1));  // the period does not end the pause
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_EQ(runs.runs(), 1u);
    clock.advance(std::chrono::milliseconds(999));
    runs.waitForRuns(2);
    clock.setAutoAdvance(true);  // the pause after the last failure must not hold up the stop
  }
  {
    std::lock_guard lock(runs.mutex);
    EXPECT_EQ(runs.starts[1] - runs.ends[0], 1'000'000'000);
  }
  EXPECT_TRUE(log.contains(
      "[ERROR] Unexpected exception in thread 'Flaky worker' caught to prevent client "
      "termination: disk on fire"))
      << log.text();
}

TEST(PeriodicOperationThreadTest, TriggerCutsTheWaitShort) {
  RunLog log(defaultClock());
  std::atomic<int> started{0};
  std::promise<void> release;
  std::promise<void> secondStarted;
  PeriodicOperationThread thread;  // on the real clock: the waits are an hour long
  thread.start("triggered", std::chrono::hours(1), [&] {
    log.begin();
    if (++started == 2) {
      secondStarted.set_value();
      release.get_future().wait();  // the second run lasts until the test lets it go
    }
    log.end();
  });
  log.waitForRuns(1);
  thread.trigger();  // during the hour-long wait
  secondStarted.get_future().wait();
  thread.trigger();  // during a run: the wait after it ends at once
  release.set_value();
  log.waitForRuns(3);
}

TEST(PeriodicOperationThreadTest, NeverStartedThreadDestroysQuietly) {
  PeriodicOperationThread thread;
  EXPECT_EQ(thread.name(), "");
}

}  // namespace
}  // namespace lyr
