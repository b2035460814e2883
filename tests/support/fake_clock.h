// FakeClock: a clock that moves only when a test moves it, so that time-outs, pauses and periods
// run without waiting. A sleep ends, and a timed wait on a condition variable wakes, once the
// clock has been advanced to its time point; with auto-advance on, a sleep instead moves the
// clock to its end at once (time passes only where the code under test sleeps). The clock never
// runs backwards. Thread-safe; advancing wakes every thread that waits on this clock. A thread
// asleep on it waits until the test moves it: advance it (or turn auto-advance on) before joining
// such a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace lyr::test {

class FakeClock : public Clock {
 public:
  // The first reading: far from 0, so that time points before it stay positive.
  static constexpr int64_t kStartNs = 1'000'000'000'000;

  explicit FakeClock(int64_t startNs = kStartNs) : now_(startNs) {}

  int64_t now() const override;
  void sleepUntil(int64_t timePointNs) override;

  // Moves the clock forward and wakes the threads that wait on it.
  void advance(std::chrono::nanoseconds step);
  // Moves the clock to `timePointNs`, or leaves it where it is when that has passed.
  void advanceTo(int64_t timePointNs);
  // When on, a sleep moves the clock to its end instead of waiting for a test to do it; turning it
  // on also ends the sleeps in progress.
  void setAutoAdvance(bool on);

  // Threads now inside sleepUntil() or a timed wait on this clock.
  size_t waiterCount() const;
  // Waits (in real time, up to `timeout`) until at least `count` threads wait on this clock.
  bool awaitWaiters(size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 protected:
  std::chrono::steady_clock::time_point wakeLimit(int64_t timePointNs) const override;
  void addWaiter(const Waiter& waiter) override;
  void removeWaiter(const Waiter& waiter) override;

 private:
  void wakeAllLocked();

  mutable std::mutex mutex_;  // guards every field below; never held while waiting on another lock
  mutable std::condition_variable changed_;  // the clock moved or the waiters changed
  int64_t now_;
  bool autoAdvance_ = false;
  size_t sleepers_ = 0;
  std::vector<const Waiter*> waiters_;  // timed waits in progress
};

}  // namespace lyr::test
