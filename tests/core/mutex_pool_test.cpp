/*
 * Tests a pool of mutexes addressed by a 64-bit key. A key gets a descriptor when it is first
 * locked, waiters take tickets and receive the key in arrival order, and the descriptor goes to an
 * idle list once nobody holds or awaits the key. KeyMutex wraps one key for the standard lock
 * types, and lockIfIdle() locks the whole table when no key is in use. Tests that need a waiter in
 * place wait for the pool's waiting count instead of relying on timing.
 */
#include "core/mutex_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace lyr {
namespace {

constexpr uint64_t kKey = 77;

// The counter covers the whole process, so the tests compare it with a value taken beforehand
// instead of an absolute number.
uint64_t liveDescriptors() {
  return StatsRegistry::instance().snapshot().at("objects.MutexDescriptor");
}

// Waits (bounded) until `count` threads wait for `key`.
void waitForWaiters(MutexPool& pool, uint64_t key, uint32_t count) {
  // Gives up after 60,000 sleeps of 1 ms, at least a minute, so a lost waiter fails the test
  // instead of hanging it.
  for (int i = 0; i < 60'000 && pool.waitingCount(key) < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(pool.waitingCount(key), count);
}

TEST(MutexPoolTest, KeyPassesInArrivalOrder) {
  MutexPool pool;
  std::mutex orderMutex;
  std::vector<int> order;
  pool.lock(kKey);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      pool.lock(kKey);
      {
        // Keeps the vector intact even if the pool let two threads in at once, so such a failure
        // would show as a wrong order.
        std::lock_guard lock(orderMutex);
        order.push_back(i);
      }
      pool.unlock(kKey);
    });
    waitForWaiters(pool, kKey, i + 1);  // thread i has its ticket before thread i + 1 starts
  }
  pool.unlock(kKey);
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pool.activeKeyCount(), 0u);
}

TEST(MutexPoolTest, ExcludesUnderContention) {
  MutexPool pool;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  long long counters[2] = {0, 0};  // guarded by keys 1 and 2, never by anything else
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread alternates between keys 1 and 2, so 2,000 rounds give 1,000 per key, and
        // eight threads bring both counters to 8,000.
        const uint64_t key = 1 + (t + i) % 2;
        MutexPool::KeyMutex keyMutex = pool.keyMutex(key);
        std::unique_lock lock(keyMutex);
        long long value = counters[key - 1];
        // Widens the gap between reading and writing the counter, so that a missing exclusion
        // shows up as lost increments.
        std::this_thread::yield();
        counters[key - 1] = value + 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counters[0] + counters[1], kThreads * kRounds);
  EXPECT_EQ(counters[0], counters[1]);
  EXPECT_EQ(pool.activeKeyCount(), 0u);
}

TEST(MutexPoolTest, TryLockNeverOvertakesAHolderOrWaiter) {
  MutexPool pool;
  EXPECT_TRUE(pool.tryLock(kKey));
  EXPECT_FALSE(pool.tryLock(kKey));
  EXPECT_TRUE(pool.tryLock(kKey + 1));  // other keys are independent

  std::atomic<bool> release{false};
  std::thread waiter([&] {
    pool.lock(kKey);
    while (!release) std::this_thread::yield();
    pool.unlock(kKey);
  });
  waitForWaiters(pool, kKey, 1);
  pool.unlock(kKey);                 // hands the key to the waiter
  EXPECT_FALSE(pool.tryLock(kKey));  // whether or not the waiter has woken up yet
  // Until this point the waiter cannot let go of the key, which makes the refused tryLock above
  // certain and not a matter of timing.
  release = true;
  waiter.join();
  EXPECT_TRUE(pool.tryLock(kKey));
  pool.unlock(kKey);
  pool.unlock(kKey + 1);
  EXPECT_EQ(pool.activeKeyCount(), 0u);
}

TEST(MutexPoolTest, UnlockWithoutWaiterRecyclesTheDescriptor) {
  MutexPool pool;
  const uint64_t before = liveDescriptors();
  pool.lock(kKey);
  EXPECT_EQ(pool.activeKeyCount(), 1u);
  pool.unlock(kKey);
  EXPECT_EQ(pool.activeKeyCount(), 0u);
  EXPECT_EQ(pool.idleDescriptorCount(), 1u);
  // The descriptor is kept for reuse and not destroyed, so it still counts as live.
  EXPECT_EQ(liveDescriptors(), before + 1);

  // The recycled descriptor starts its tickets afresh: the key is free again.
  EXPECT_TRUE(pool.tryLock(kKey));
  EXPECT_EQ(pool.idleDescriptorCount(), 0u);
  pool.unlock(kKey);

  pool.unlock(kKey + 5);  // nobody holds it: the map stays empty
  EXPECT_EQ(pool.activeKeyCount(), 0u);
  EXPECT_EQ(pool.idleDescriptorCount(), 1u);
}

TEST(MutexPoolTest, KeepsAtMostOneHundredIdleDescriptors) {
  const uint64_t before = liveDescriptors();
  {
    MutexPool pool;
    for (uint64_t key = 0; key < 101; ++key) {
      pool.lock(key);
    }
    EXPECT_EQ(liveDescriptors(), before + 101);
    for (uint64_t key = 0; key < 101; ++key) {
      pool.unlock(key);
    }
    EXPECT_EQ(pool.idleDescriptorCount(), 100u);
    // All 101 keys were held together, which needed 101 descriptors. The idle list takes 100 of
    // them, and the one left over is destroyed.
    EXPECT_EQ(liveDescriptors(), before + 100);
    EXPECT_EQ(StatsRegistry::instance().snapshot().at(
                  "objects.Pool<std::unique_ptr<MutexDescriptor>>::ItemEntry"),
              100u);
  }
  EXPECT_EQ(liveDescriptors(), before);
}

TEST(MutexPoolTest, IdleLockOnlyWhileNoKeyIsHeldOrAwaited) {
  MutexPool pool;
  // The returned lock is a temporary, so the table is free again before the next line locks a key.
  EXPECT_TRUE(pool.lockIfIdle().owns_lock());
  pool.lock(kKey);
  EXPECT_FALSE(pool.lockIfIdle().owns_lock());
  std::thread waiter([&] {
    pool.lock(kKey);
    pool.unlock(kKey);
  });
  waitForWaiters(pool, kKey, 1);
  pool.unlock(kKey);  // handed to the waiter, who frees it
  waiter.join();
  auto idle = pool.lockIfIdle();
  ASSERT_TRUE(idle.owns_lock());
  EXPECT_FALSE(pool.tryLock(kKey));  // no key while the table is held
  idle.unlock();
  EXPECT_TRUE(pool.tryLock(kKey));
  pool.unlock(kKey);
}

TEST(MutexPoolTest, TwoKeysInOppositeOrdersDoNotDeadlock) {
  MutexPool pool;
  int exchanges = 0;  // guarded by holding both keys
  auto exchange = [&](uint64_t first, uint64_t second) {
    for (int i = 0; i < 2000; ++i) {
      MutexPool::KeyMutex a = pool.keyMutex(first);
      MutexPool::KeyMutex b = pool.keyMutex(second);
      // std::scoped_lock takes several mutexes with a back-off scheme that uses try_lock, so
      // opposite orders cannot block each other for good. Two plain lock() calls in these orders
      // could: one thread holding 10 and waiting for 20, the other the reverse.
      std::scoped_lock both(a, b);
      ++exchanges;
    }
  };
  std::thread x(exchange, 10, 20);
  std::thread y(exchange, 20, 10);
  x.join();
  y.join();
  EXPECT_EQ(exchanges, 4000);
  EXPECT_EQ(pool.activeKeyCount(), 0u);
}

}  // namespace
}  // namespace lyr
