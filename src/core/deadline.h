// A time budget on the monotonic clock: how much of it is left and whether it has passed.
// A deadline is expired at the exact instant its budget ends; remaining times never go below 0.
// A plain value: copy freely; one thread at a time. Never throws.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/stopwatch.h"

namespace lyr {

class Deadline {
 public:
  template <typename Rep, typename Period>
  explicit Deadline(std::chrono::duration<Rep, Period> budget)
      : start_(steadyNowNs()),
        duration_(std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count()) {}

  // Restarts with the same budget.
  void reset() { start_ = steadyNowNs(); }
  // The absolute steady-clock time point (ns) at which the deadline expires.
  int64_t expiryTime() const { return start_ + duration_; }

  int64_t remainingNs() const { return remainingNsAt(steadyNowNs()); }
  int64_t remainingUs() const { return remainingNs() / 1'000; }
  int64_t remainingMs() const { return remainingNs() / 1'000'000; }
  int64_t remainingS() const { return remainingNs() / 1'000'000'000; }
  bool expired() const { return expiredAt(steadyNowNs()); }

  // The same questions for a given clock reading (ns), for callers that hold one already.
  int64_t remainingNsAt(int64_t nowNs) const {
    int64_t elapsed = nowNs - start_;
    return elapsed < duration_ ? duration_ - elapsed : 0;
  }
  bool expiredAt(int64_t nowNs) const { return nowNs - start_ >= duration_; }

 private:
  int64_t start_;     // steady-clock time point in nanoseconds
  int64_t duration_;  // budget in nanoseconds
};

}  // namespace lyr
