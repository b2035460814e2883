// Measures elapsed time on a clock (the process-wide steady clock unless given another). A plain
// value that borrows its clock, which must outlive it: copy freely; one thread at a time. Never
// throws.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace lyr {

class Stopwatch {
 public:
  explicit Stopwatch(Clock& clock = defaultClock()) : clock_(&clock), start_(clock.now()) {}

  void reset() { start_ = clock_->now(); }
  int64_t startTime() const { return start_; }

  int64_t elapsedNs() const { return clock_->now() - start_; }
  int64_t elapsedUs() const { return elapsedNs() / 1'000; }
  int64_t elapsedMs() const { return elapsedNs() / 1'000'000; }
  int64_t elapsedS() const { return elapsedNs() / 1'000'000'000; }

  // Return the elapsed time and restart from the same clock reading.
  int64_t restartNs() {
    int64_t now = clock_->now();
    int64_t elapsed = now - start_;
    start_ = now;
    return elapsed;
  }
  int64_t restartUs() { return restartNs() / 1'000; }
  int64_t restartMs() { return restartNs() / 1'000'000; }
  int64_t restartS() { return restartNs() / 1'000'000'000; }

 private:
  Clock* clock_;
  int64_t start_;  // time point on clock_, in nanoseconds
};

}  // namespace lyr
