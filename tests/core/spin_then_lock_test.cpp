#include "core/spin_then_lock.h"

#include "core/thread_annotations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lyr {
namespace {

using namespace std::chrono_literals;

// A holder that releases the mutex at once lets the waiter in while it polls; one that holds it
// for milliseconds makes it sleep. Either way the waiter gets the mutex only after the holder
// let go of it.
TEST(SpinThenLockTest, TakesTheMutexOnlyOnceItsHolderLetsGo) {
  const std::chrono::microseconds holdTimes[] = {0us, 20'000us};
  for (const auto hold : holdTimes) {
    SCOPED_TRACE("held for " + std::to_string(hold.count()) + " us");
    std::mutex mutex;
    std::atomic<bool> held{false}, released{false};
    std::thread holder([&] {
      mutex.lock();
      held = true;
      std::this_thread::sleep_for(hold);
      released = true;
      mutex.unlock();
    });
    while (!held) std::this_thread::yield();
    spinThenLock(mutex);
    EXPECT_TRUE(released);
    mutex.unlock();
    holder.join();
  }
}

TEST(SpinThenLockTest, GuardsKeepWritersApart) {
  Mutex mutex;
  uint64_t count = 0;
  constexpr int kThreads = 4, kRounds = 20'000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        MutexLock guard(mutex);
        ++count;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(count, uint64_t{kThreads} * kRounds);
  // The guard released the mutex each time.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace lyr
