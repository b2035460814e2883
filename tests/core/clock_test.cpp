/*
 * Tests RealClock, whose time points are absolute steady-clock nanoseconds: reading it, sleeping
 * until a time point, and waiting on a condition up to one. The checks after a sleep or a timeout
 * are mainly lower bounds, because a loaded machine may wake a thread late but the clock must not
 * let it go early.
 */
#include "core/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lyr {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, ReadsTheSteadyClock) {
  RealClock clock;
  // The steady clock never runs backwards, so the reading must lie between one taken before it and
  // one taken after it.
  const int64_t before = steadyNowNs();
  const int64_t reading = clock.now();
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, steadyNowNs());
  EXPECT_EQ(&defaultClock(), &defaultClock());
}

TEST(RealClockTest, SleepUntilAPassedTimePointReturnsAtOnce) {
  RealClock clock;
  const int64_t start = steadyNowNs();
  clock.sleepUntil(start - 1'000'000'000);
  clock.sleepUntil(start);
  EXPECT_LT(steadyNowNs() - start, 100'000'000);
}

// Signals sent to a sleeping thread cut its nanosleep short; the sleep still lasts its whole time.
TEST(RealClockTest, SleepResumesAfterSignalsForWhatIsLeft) {
  struct sigaction action {};
  struct sigaction previous {};
  // A handler is needed even though it does nothing: by default SIGUSR1 ends the process, and an
  // ignored signal would not interrupt the sleep.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: nanosleep fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  RealClock clock;
  const int64_t wakeAt = clock.now() + 300'000'000;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.sleepUntil(wakeAt);
    done = true;
  });
  const pthread_t handle = sleeper.native_handle();
  // Signalled until it wakes, however slowly a loaded machine runs this loop.
  int signalled = 0;
  while (!done) {
    ::pthread_kill(handle, SIGUSR1);
    ++signalled;
    std::this_thread::sleep_for(10ms);
  }
  sleeper.join();
  EXPECT_GE(clock.now(), wakeAt);
  EXPECT_GT(signalled, 1);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(RealClockTest, TimedWaitEndsAtItsTimePointOrWhenTheConditionHolds) {
  RealClock clock;
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock lock(mutex);
  const int64_t until = clock.now() + 20'000'000;
  // With a condition that never holds, only the time point can end the wait. The lock is given up
  // while waiting and must be held again on return.
  EXPECT_FALSE(clock.waitUntil(condition, lock, until, [] { return false; }));
  EXPECT_GE(clock.now(), until);
  EXPECT_TRUE(lock.owns_lock());

  bool ready = false;
  // The test still holds the mutex, so the notifier cannot set ready until waitUntil releases it.
  // The wait therefore really starts with the condition false, and its 60 s are only an upper
  // limit.
  std::thread notifier([&] {
    std::lock_guard guard(mutex);
    ready = true;
    condition.notify_all();
  });
  EXPECT_TRUE(clock.waitUntil(condition, lock, clock.now() + 60'000'000'000, [&] { return ready; }));
  lock.unlock();
  notifier.join();
}

TEST(RealClockTest, TimedWaitTakesAnyLockWithConditionVariableAny) {
  RealClock clock;
  std::recursive_mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  EXPECT_EQ(clock.waitUntil(condition, lock, clock.now() + 1'000'000), std::cv_status::timeout);
  // A time point 1 ns in the past counts as a timeout as well.
  EXPECT_EQ(clock.waitUntil(condition, lock, clock.now() - 1), std::cv_status::timeout);
}

}  // namespace
}  // namespace lyr
