#include "core/pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/level_aware_logger.h"
#include "core/logger_provider.h"
#include "core/periodic_operation_thread.h"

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
  Pool<Item> pool(12, 20'000);
  for (int i = 0; i < 20; ++i) {
    pool.put(make(i));
  }
  EXPECT_EQ(pool.idleCount(), 20u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pool.removeExpiredItems();
  EXPECT_EQ(pool.idleCount(), 12u);
  EXPECT_EQ(destroyed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  pool.removeExpiredItems();
  EXPECT_EQ(pool.idleCount(), 12u);  // the capacity survives however long it idles
  EXPECT_EQ(pool.get()->id, 19);
}

TEST_F(PoolTest, ExpiryStopsAtTheFirstUnexpiredEntryFromTheBack) {
  Pool<Item> pool(0, 50'000);
  pool.put(make(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  pool.put(make(2));
  pool.removeExpiredItems();
  EXPECT_EQ(destroyed, std::vector<int>{1});
  EXPECT_EQ(pool.idleCount(), 1u);
}

TEST_F(PoolTest, CleanupThreadRemovesExpiredSurplus) {
  Pool<Item> pool(1, 1);
  pool.put(make(1));
  pool.put(make(2));
  // The cleanup thread runs at once and then every second; allow it a generous number of rounds.
  for (int i = 0; i < 100 && pool.idleCount() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(destroyed, std::vector<int>{1});
}

TEST_F(PoolTest, OnlyAPoolWithIdleTimeStartsAThread) {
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

// Captures the process log for one test.
struct LogCapture {
  LogCapture() { LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(stream, 0, 0)); }
  ~LogCapture() { LoggerProvider::setLogger(std::make_unique<LevelAwareLogger>(std::cerr, 1, 0)); }
  std::ostringstream stream;  // written only by the logger, under its mutex
};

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

TEST(PeriodicOperationThreadTest, RunsAgainAfterEachPeriod) {
  std::atomic<int> runs{0};
  PeriodicOperationThread thread;
  thread.start("repeating", std::chrono::milliseconds(1), [&] { ++runs; });
  for (int i = 0; i < 6000 && runs < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(runs.load(), 5);
}

// Start and end times of each run, recorded by the operation itself.
struct RunLog {
  void begin() {
    std::lock_guard lock(mutex);
    starts.push_back(std::chrono::steady_clock::now());
  }
  void end() {
    std::lock_guard lock(mutex);
    ends.push_back(std::chrono::steady_clock::now());
  }
  size_t runs() {
    std::lock_guard lock(mutex);
    return ends.size();
  }
  void waitForRuns(size_t count) {
    for (int i = 0; i < 6000 && runs() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(runs(), count);
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::vector<std::chrono::steady_clock::time_point> ends;
};

TEST(PeriodicOperationThreadTest, ThePeriodCountsFromTheEndOfARun) {
  RunLog log;
  PeriodicOperationThread thread;
  thread.start("slow", std::chrono::milliseconds(100), [&] {
    log.begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // longer than the period
    log.end();
  });
  log.waitForRuns(2);
  std::lock_guard lock(log.mutex);
  EXPECT_GE(log.starts[1] - log.ends[0], std::chrono::milliseconds(100));
}

TEST(PeriodicOperationThreadTest, FailingRunsAreLoggedAndRetried) {
  LogCapture log;
  RunLog runs;
  {
    PeriodicOperationThread thread;
    thread.start("Flaky worker", std::chrono::milliseconds(1), [&] {
      runs.begin();
      runs.end();
      throw std::runtime_error("disk on fire");
    });
    runs.waitForRuns(2);
  }
  {
    std::lock_guard lock(runs.mutex);
    // After a failure the next run follows the 1 s pause, not the 1 ms period.
    EXPECT_GE(runs.starts[1] - runs.ends[0], std::chrono::seconds(1));
  }
  const std::string text = log.stream.str();
  EXPECT_NE(
      text.find("[ERROR] Unexpected exception in thread 'Flaky worker' caught to prevent client "
                "termination: disk on fire\n"),
      std::string::npos)
      << text;
}

TEST(PeriodicOperationThreadTest, TriggerCutsTheWaitShort) {
  RunLog log;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  PeriodicOperationThread thread;
  thread.start("triggered", std::chrono::hours(1), [&] {
    log.begin();
    if (++started == 2) {
      while (!release) {  // the second run lasts until the test lets it go
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    log.end();
  });
  log.waitForRuns(1);
  thread.trigger();  // during the hour-long wait
  for (int i = 0; i < 6000 && started < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(started.load(), 2);
  thread.trigger();  // during a run: the wait after it ends at once
  release = true;
  log.waitForRuns(3);
}

TEST(PeriodicOperationThreadTest, NeverStartedThreadDestroysQuietly) {
  PeriodicOperationThread thread;
  EXPECT_EQ(thread.name(), "");
}

}  // namespace
}  // namespace lyr
