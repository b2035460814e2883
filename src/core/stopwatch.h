// Measures elapsed time on the monotonic clock. A plain value: copy freely; one thread at a
// time. Never throws.
#pragma once

#include <chrono>
#include <cstdint>

namespace lyr {

// Now on the steady (monotonic) clock, in nanoseconds.
inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Stopwatch {
 public:
  Stopwatch() : start_(steadyNowNs()) {}

  void reset() { start_ = steadyNowNs(); }
  int64_t startTime() const { return start_; }

  int64_t elapsedNs() const { return steadyNowNs() - start_; }
  int64_t elapsedUs() const { return elapsedNs() / 1'000; }
  int64_t elapsedMs() const { return elapsedNs() / 1'000'000; }
  int64_t elapsedS() const { return elapsedNs() / 1'000'000'000; }

  // Return the elapsed time and restart from the same clock reading.
  int64_t restartNs() {
    int64_t now = steadyNowNs();
    int64_t elapsed = now - start_;
    start_ = now;
    return elapsed;
  }
  int64_t restartUs() { return restartNs() / 1'000; }
  int64_t restartMs() { return restartNs() / 1'000'000; }
  int64_t restartS() { return restartNs() / 1'000'000'000; }

 private:
  int64_t start_;  // steady-clock time point in nanoseconds
};

}  // namespace lyr
