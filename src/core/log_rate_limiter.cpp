/*
 * Spends one bucket token per admitted line and counts the refusals in between.
 */
#include "core/log_rate_limiter.h"

#include "core/logging.h"

namespace lyr {

// The refill rate is in tokens per second: burst 5 over 10 s gives 5 * 1e9 / 1e10 = 0.5.
LogRateLimiter::LogRateLimiter(uint32_t burst, std::chrono::nanoseconds interval, Clock& clock)
    : clock_(clock),
      bucket_(clock.now(), burst * 1e9 / static_cast<double>(interval.count()), burst, burst) {
  LYR_ASSERT(burst > 0 && interval.count() > 0);
}

std::optional<uint64_t> LogRateLimiter::admit() noexcept {
  MutexLock lock(mutex_);
  bool admitted = true;  // should the clock ever run backwards, the line is rather logged
  try {
    admitted = bucket_.tryTake(clock_.now(), 1);
  } catch (...) {
  }
  if (!admitted) {
    ++dropped_;
    return std::nullopt;
  }
  // After three refusals the next admitted line returns 3 and the count restarts. With no refusals
  // it returns an engaged 0, so callers must test for a value, not for non-zero.
  const uint64_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}

}  // namespace lyr
