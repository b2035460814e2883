/*
 * Checks the runtime behaviour of the annotated mutex, its scoped guards and its condition
 * variable. Whether a mutex is held is judged from a second thread, because the owner may not
 * probe its own lock. The last test uses the mutex with the standard library's lock types instead.
 */
#include "core/thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace lyr {
namespace {

using namespace std::chrono_literals;

// True when another thread can take `mutex` right now.
bool freeForOthers(Mutex& mutex) {
  return std::async(std::launch::async, [&] {
           if (!mutex.tryLock()) {
             return false;
           }
           // The probe gives the mutex back before get() returns, so it leaves no trace for the
           // caller.
           mutex.unlock();
           return true;
         })
      .get();
}

TEST(ThreadAnnotationsTest, ScopedUnlockReleasesForItsScopeAndRetakesOnException) {
  Mutex mutex;
  MutexLock lock(mutex);
  EXPECT_FALSE(freeForOthers(mutex));
  try {
    // Unwinding destroys this guard before the handler runs, so the mutex is held again by the
    // check after the catch.
    ScopedUnlock unlocked(mutex);
    EXPECT_TRUE(freeForOthers(mutex));
    throw std::runtime_error("call-out failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(freeForOthers(mutex));
}

TEST(ThreadAnnotationsTest, MutexLockReleasesEarlyAndOnlyOnce) {
  Mutex mutex;
  {
    MutexLock lock(mutex);
    lock.unlock();
    EXPECT_TRUE(freeForOthers(mutex));
    lock.lock();
    EXPECT_FALSE(freeForOthers(mutex));
    lock.unlock();
  }  // the destructor leaves a released mutex alone
  EXPECT_TRUE(freeForOthers(mutex));
}

TEST(ThreadAnnotationsTest, CondVarWaitsForThePredicateOrTheTimeLimit) {
  Mutex mutex;
  CondVar condition;
  bool ready LYR_GUARDED_BY(mutex) = false;

  MutexLock lock(mutex);
  EXPECT_FALSE(condition.waitUntil(lock, std::chrono::steady_clock::now() + 1ms,
                                   [&]() LYR_REQUIRES(mutex) { return ready; }));
  EXPECT_FALSE(condition.waitUntil(lock, std::chrono::steady_clock::now() + 1ms));

  // The setter blocks on the mutex until wait() releases it, so the notification cannot come
  // before the wait has begun.
  std::thread setter([&] {
    MutexLock setterLock(mutex);
    ready = true;
    condition.notifyAll();
  });
  condition.wait(lock, [&]() LYR_REQUIRES(mutex) { return ready; });
  EXPECT_TRUE(ready);
  lock.unlock();
  setter.join();
}

TEST(ThreadAnnotationsTest, MutexServesTheStandardLockTypes) {
  Mutex mutex;
  // std::condition_variable accepts only std::unique_lock<std::mutex>; the _any variant works with
  // other lock types.
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(condition.wait_for(lock, 1ms, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace lyr
