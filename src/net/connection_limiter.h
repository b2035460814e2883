// ConnectionLimiter: a token bucket capping how many extra chunk-server connections the read
// path may open (replacements of slow connections, extra-part reads). Thread-safe: its mutex
// guards the bucket only. Grants all of a request or nothing; tokens are never given back. Time
// is read from the clock given at construction (the steady clock by default).
// Counters: "ConnectionLimiter.requests", "ConnectionLimiter.grants".
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "core/thread_annotations.h"
#include "core/token_bucket.h"

namespace lyr {

class ConnectionLimiter {
 public:
  // The bucket starts full (level = burst).
  ConnectionLimiter(uint64_t connectionsPerSecond, uint64_t burst, Clock& clock = defaultClock());
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // The process-wide limiter, built on first call from the configured rate and burst.
  static ConnectionLimiter& instance();

  bool tryAcquire(uint64_t n);

 private:
  Clock& clock_;
  Mutex mutex_;
  TokenBucket bucket_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
