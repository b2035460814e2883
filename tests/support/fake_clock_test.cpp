/*
 * Checks the fake clock from both sides: reading and moving it on one thread, and waking a second
 * thread that sleeps or waits on it. The threaded tests first call awaitWaiters(), then move the
 * clock, then join.
 */
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, MovesOnlyForwardAndOnlyWhenAdvanced) {
  FakeClock clock;
  EXPECT_EQ(clock.now(), FakeClock::kStartNs);
  clock.advance(1s);
  EXPECT_EQ(clock.now(), FakeClock::kStartNs + 1'000'000'000);
  // Neither a negative step nor a time point already passed moves the clock back.
  clock.advance(-5s);
  clock.advanceTo(FakeClock::kStartNs);
  EXPECT_EQ(clock.now(), FakeClock::kStartNs + 1'000'000'000);
  clock.advanceTo(FakeClock::kStartNs + 2'000'000'000);
  EXPECT_EQ(clock.now(), FakeClock::kStartNs + 2'000'000'000);
}

TEST(FakeClockTest, SleepEndsWhenTheClockReachesItsTimePoint) {
  FakeClock clock;
  const int64_t wakeAt = clock.now() + 3'000'000'000;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleepUntil(wakeAt);
    woke = true;
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  // Two of the three seconds: the sleeper must stay asleep until the next step reaches its time
  // point exactly.
  clock.advance(2s);
  std::this_thread::sleep_for(20ms);  // a sleeper that ended too early would show by now
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.waiterCount(), 0u);
  clock.sleepUntil(wakeAt);  // passed: returns at once
}

TEST(FakeClockTest, AutoAdvanceMovesTheClockToTheEndOfEachSleep) {
  FakeClock clock;
  const int64_t start = clock.now();
  std::thread sleeper([&] { clock.sleepFor(2s); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.setAutoAdvance(true);  // ends the sleep in progress too
  sleeper.join();
  EXPECT_EQ(clock.now(), start + 2'000'000'000);
  clock.sleepFor(500ms);
  EXPECT_EQ(clock.now(), start + 2'500'000'000);
  // A time point in the past leaves the clock alone, even with auto-advance on.
  clock.sleepUntil(start);
  EXPECT_EQ(clock.now(), start + 2'500'000'000);
}

TEST(FakeClockTest, AdvanceWakesATimedWaitOnACondition) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable condition;
  std::atomic<bool> timedOut{false};
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    timedOut = !clock.waitUntil(condition, lock, clock.now() + 60'000'000'000, [] { return false; });
  });
  // The waiter works out its deadline from the clock itself. Advancing 59 s before it has done so
  // would put that deadline at 119 s, and the last step would not reach it.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(timedOut);
  clock.advance(1s);
  waiter.join();
  EXPECT_TRUE(timedOut);
}

}  // namespace
}  // namespace lyr::test
