// Gauge: a level followed over time (requests in progress, occupied cache). Besides the current
// value it keeps, for the last complete period, the minimum, maximum, final value and the time
// integral (value x microseconds). Thread-safe: every operation takes the gauge's own mutex and
// nothing else. Gauges live in the GaugeRegistry; a reference stays valid for the process's life.
// Periods are aligned to multiples of the period length counted from the gauge's creation.
#pragma once

#include <cstdint>

#include "core/stopwatch.h"
#include "core/thread_annotations.h"

namespace lyr {

class GaugeRegistry;

class Gauge {
 public:
  struct Reading {
    uint64_t min = 0;
    uint64_t max = 0;
    uint64_t value = 0;
    uint64_t integral = 0;       // sum of value x microseconds over the period
    int64_t length = 1'000'000;  // microseconds

    // Time-weighted average over the period.
    double average() const { return static_cast<double>(integral) / static_cast<double>(length); }
  };

  // `periodUs` must be at least 1 (the registry refuses 0).
  Gauge(const GaugeRegistry& registry, uint64_t periodUs);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void add(uint64_t amount) { addAt(nowUs(), amount); }
  void subtract(uint64_t amount) { subtractAt(nowUs(), amount); }  // wraps modulo 2^64
  void set(uint64_t value) { setAt(nowUs(), value); }
  uint64_t value() const;
  // Closes the periods that ended by now and returns the last complete one.
  Reading read() { return readAt(nowUs()); }
  // Refuses 0 with Exception (status 22). No period is closed.
  void setPeriod(uint64_t periodUs);

  // The same operations at a given time of the gauge's clock (microseconds since creation), for
  // callers that already hold the time and for tests. Times must not go backwards.
  void addAt(uint64_t nowUs, uint64_t amount);
  void subtractAt(uint64_t nowUs, uint64_t amount);
  void setAt(uint64_t nowUs, uint64_t value);
  Reading readAt(uint64_t nowUs);

  const GaugeRegistry& registry() const { return registry_; }
  // Microseconds since the gauge was created.
  uint64_t nowUs() const { return static_cast<uint64_t>(clock_.elapsedUs()); }

 private:
  struct Running {
    uint64_t min = 0;
    uint64_t max = 0;
    uint64_t value = 0;
    uint64_t integral = 0;
  };

  void account(uint64_t nowUs) LYR_REQUIRES(mutex_);
  void update(uint64_t nowUs, uint64_t w) LYR_REQUIRES(mutex_);

  const GaugeRegistry& registry_;
  const Stopwatch clock_;  // started at creation; constant afterwards
  mutable Mutex mutex_;
  uint64_t periodUs_ LYR_GUARDED_BY(mutex_);
  uint64_t value_ LYR_GUARDED_BY(mutex_) = 0;
  uint64_t lastUpdateUs_ LYR_GUARDED_BY(mutex_) = 0;
  Reading previous_ LYR_GUARDED_BY(mutex_);
  Running current_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
