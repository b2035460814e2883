// ConnectionLimiter: a token bucket capping how many extra chunk-server connections the read
// path may open (replacements of slow connections, extra-part reads). Thread-safe: its mutex
// guards the bucket only. Grants all of a request or nothing; tokens are never given back.
// Counters: "ConnectionLimiter.requests", "ConnectionLimiter.grants".
#pragma once

#include <cstdint>
#include <mutex>

#include "core/token_bucket.h"

namespace lyr {

class ConnectionLimiter {
 public:
  // The bucket starts full (level = burst).
  ConnectionLimiter(uint64_t connectionsPerSecond, uint64_t burst);
  // The same with the bucket's clock started at `nowNs` (steady clock, nanoseconds).
  ConnectionLimiter(uint64_t connectionsPerSecond, uint64_t burst, int64_t nowNs);
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // The process-wide limiter, built on first call from the configured rate and burst.
  static ConnectionLimiter& instance();

  bool tryAcquire(uint64_t n);
  // The same at a given steady-clock time in nanoseconds (tests drive the clock).
  bool tryAcquire(uint64_t n, int64_t nowNs);

 private:
  bool acquire(uint64_t n, const int64_t* nowNs);

  std::mutex mutex_;  // guards bucket_
  TokenBucket bucket_;
};

}  // namespace lyr
