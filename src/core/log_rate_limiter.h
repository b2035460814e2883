// LogRateLimiter: keeps one kind of log line that users can cause at will (a refused command
// written to a control file) from flooding the log. Up to `burst` lines pass at once, and then
// `burst` per `interval` (a token bucket); the lines beyond are dropped and counted, and the next
// line let through learns how many were dropped before it, so that the log still says how often
// it happened.
// Thread-safe; never throws once constructed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/thread_annotations.h"
#include "core/token_bucket.h"

namespace lyr {

class LogRateLimiter {
 public:
  // burst > 0, interval > 0.
  LogRateLimiter(uint32_t burst, std::chrono::nanoseconds interval, Clock& clock = defaultClock());

  // Whether one more line may be logged now: the number of lines dropped since the last one
  // that passed, or none when this line is to be dropped (and is counted).
  std::optional<uint64_t> admit() noexcept;

 private:
  Clock& clock_;
  Mutex mutex_;  // guards the two fields below
  TokenBucket bucket_ LYR_GUARDED_BY(mutex_);
  uint64_t dropped_ LYR_GUARDED_BY(mutex_) = 0;
};

}  // namespace lyr
