// A time budget on a clock (the process-wide steady clock unless given another): how much of it
// is left and whether it has passed. A deadline is expired at the exact instant its budget ends;
// remaining times never go below 0. A plain value that borrows its clock, which must outlive it:
// copy freely; one thread at a time. Never throws.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace lyr {

class Deadline {
 public:
  template <typename Rep, typename Period>
  explicit Deadline(std::chrono::duration<Rep, Period> budget, Clock& clock = defaultClock())
      : clock_(&clock),
        start_(clock.now()),
        duration_(std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count()) {}

  // Restarts with the same budget.
  void reset() { start_ = clock_->now(); }
  // The absolute time point (ns, on clock()) at which the deadline expires.
  int64_t expiryTime() const { return start_ + duration_; }
  Clock& clock() const { return *clock_; }

  int64_t remainingNs() const { return remainingNsAt(clock_->now()); }
  int64_t remainingUs() const { return remainingNs() / 1'000; }
  int64_t remainingMs() const { return remainingNs() / 1'000'000; }
  int64_t remainingS() const { return remainingNs() / 1'000'000'000; }
  bool expired() const { return expiredAt(clock_->now()); }

  // The same questions for a given clock reading (ns), for callers that hold one already.
  int64_t remainingNsAt(int64_t nowNs) const {
    int64_t elapsed = nowNs - start_;
    return elapsed < duration_ ? duration_ - elapsed : 0;
  }
  bool expiredAt(int64_t nowNs) const { return nowNs - start_ >= duration_; }

 private:
  Clock* clock_;
  int64_t start_;     // time point on clock_, in nanoseconds
  int64_t duration_;  // budget in nanoseconds
};

}  // namespace lyr
