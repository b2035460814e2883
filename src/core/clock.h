// Clock: the time source of everything that measures time or waits for it. Time points are
// steady (monotonic) clock readings in signed nanoseconds. Besides reading and sleeping, a clock
// carries out the timed waits on condition variables, so that a test can substitute a clock it
// moves by hand (tests/support/fake_clock.h) and run every time-out without waiting.
// Implementations are thread-safe. RealClock reads the steady clock; defaultClock() is the
// process-wide one, never destroyed. Nothing here throws except what a broken lock makes the
// standard library throw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

namespace lyr {

// Now on the steady (monotonic) clock, in nanoseconds.
inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The steady-clock time point of a reading in nanoseconds.
inline std::chrono::steady_clock::time_point steadyTimePoint(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

class Clock {
 public:
  // A thread waiting on a condition variable for a time point of this clock: a clock that moves
  // by jumps wakes its waiters through wake() (the condition's notify_all). Set up by waitUntil.
  class Waiter {
   public:
    template <typename Condition>
    explicit Waiter(Condition& condition)
        : condition_(&condition), notify_([](void* c) { static_cast<Condition*>(c)->notify_all(); }) {}
    void wake() const { notify_(condition_); }

   private:
    void* condition_;
    void (*notify_)(void*);
  };

  virtual ~Clock() = default;

  // The present time point, in nanoseconds.
  virtual int64_t now() const = 0;
  // Returns once now() has reached `timePointNs`; at once when it has already passed.
  virtual void sleepUntil(int64_t timePointNs) = 0;

  void sleepFor(std::chrono::nanoseconds duration) { sleepUntil(now() + duration.count()); }

  // Waits on `condition`, with `lock` held on entry and again on return, until it is notified,
  // wakes spuriously or now() reaches `timePointNs`. Works with std::condition_variable and
  // std::unique_lock<std::mutex>, and with std::condition_variable_any and any lock. Callers
  // re-check their own condition after every return, as with any condition variable.
  template <typename Condition, typename Lock>
  std::cv_status waitUntil(Condition& condition, Lock& lock, int64_t timePointNs) {
    Waiter waiter(condition);
    addWaiter(waiter);
    if (now() < timePointNs) {
      condition.wait_until(lock, wakeLimit(timePointNs));
    }
    removeWaiter(waiter);
    return now() >= timePointNs ? std::cv_status::timeout : std::cv_status::no_timeout;
  }

  // Waits as above until `stopWaiting()` holds (true) or the time point passes with it still
  // false (false).
  template <typename Condition, typename Lock, typename Predicate>
  bool waitUntil(Condition& condition, Lock& lock, int64_t timePointNs, Predicate stopWaiting) {
    while (!stopWaiting()) {
      if (waitUntil(condition, lock, timePointNs) == std::cv_status::timeout) {
        return stopWaiting();
      }
    }
    return true;
  }

 protected:
  // The steady-clock instant at which a real timed wait for `timePointNs` wakes to look again.
  virtual std::chrono::steady_clock::time_point wakeLimit(int64_t timePointNs) const = 0;
  // Bracket every timed wait; a clock that never jumps ignores them. The waiter lives until the
  // matching removeWaiter().
  virtual void addWaiter(const Waiter&) {}
  virtual void removeWaiter(const Waiter&) {}
};

// The steady clock itself.
class RealClock : public Clock {
 public:
  int64_t now() const override { return steadyNowNs(); }
  // Sleeps for the difference; a sleep cut short by a signal resumes for what was left.
  void sleepUntil(int64_t timePointNs) override;

 protected:
  std::chrono::steady_clock::time_point wakeLimit(int64_t timePointNs) const override {
    return steadyTimePoint(timePointNs);
  }
};

// The process-wide real clock: the default of everything that takes a clock.
Clock& defaultClock();

}  // namespace lyr
