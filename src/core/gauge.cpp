/*
 * Tracks a level and its time integral, period by period, without a timer. Each change or reading
 * first calls account(), which charges the elapsed time to the old value and closes any period
 * that has ended; update() then installs the new value. An idle gauge therefore costs nothing and
 * catches up at its next use.
 */
#include "core/gauge.h"

#include <algorithm>

#include "core/exception.h"
#include "core/gauge_registry.h"

namespace lyr {

Gauge::Gauge(const GaugeRegistry& registry, uint64_t periodUs)
    : registry_(registry), periodUs_(periodUs) {}

uint64_t Gauge::value() const {
  MutexLock lock(mutex_);
  return value_;
}

void Gauge::setPeriod(uint64_t periodUs) {
  if (periodUs == 0) {
    throw Exception("gauge period must be at least 1us");
  }
  MutexLock lock(mutex_);
  periodUs_ = periodUs;
}

void Gauge::addAt(uint64_t nowUs, uint64_t amount) {
  MutexLock lock(mutex_);
  update(nowUs, value_ + amount);
}

void Gauge::subtractAt(uint64_t nowUs, uint64_t amount) {
  MutexLock lock(mutex_);
  update(nowUs, value_ - amount);
}

void Gauge::setAt(uint64_t nowUs, uint64_t value) {
  MutexLock lock(mutex_);
  update(nowUs, value);
}

Gauge::Reading Gauge::readAt(uint64_t nowUs) {
  MutexLock lock(mutex_);
  account(nowUs);
  return previous_;
}

void Gauge::account(uint64_t nowUs) {
  // Callers read the clock before taking the mutex, so times can arrive out of order; a late one
  // counts as no time elapsed instead of wrapping the unsigned differences.
  const uint64_t now = std::max(nowUs, lastUpdateUs_);
  const uint64_t period = periodUs_;
  const uint64_t last = lastUpdateUs_;
  const uint64_t v = value_;
  const uint64_t lastPeriod = last / period;
  const uint64_t nowPeriod = now / period;
  // With period 100, last 250 and v 3: now 420 skips period 3 entirely, so previous_ gets integral
  // 300 and current_ starts with 20 * 3 = 60. For now 330, period 2 closes with 50 * 3 = 150
  // added, and current_ starts with 90.
  if (nowPeriod > lastPeriod + 1) {
    // Whole periods passed without an update: the last one closed held v throughout.
    previous_ = Reading{v, v, v, period * v, static_cast<int64_t>(period)};
  } else if (nowPeriod == lastPeriod + 1) {
    previous_ = Reading{current_.min, current_.max, current_.value,
                        current_.integral + ((lastPeriod + 1) * period - last) * v,
                        static_cast<int64_t>(period)};
  }
  if (nowPeriod > lastPeriod) {
    current_.integral = (now % period) * v;
    current_.min = v;
    current_.max = v;
  } else {
    current_.integral += (now - last) * v;
  }
  lastUpdateUs_ = now;
}

void Gauge::update(uint64_t nowUs, uint64_t w) {
  account(nowUs);
  value_ = w;
  current_.value = w;
  if (w <= current_.min) {
    current_.min = w;
  }
  if (w >= current_.max) {
    current_.max = w;
  }
}

}  // namespace lyr
