/*
 * Limits how fast connections are opened, using a token bucket behind a mutex and a clock passed
 * in by the creator. Callers ask tryAcquire() for a number of connections and get an immediate yes
 * or no; it never waits for tokens.
 */
#include "net/connection_limiter.h"

#include "config/configuration.h"
#include "core/stats_registry.h"

namespace lyr {

namespace {

struct ConnectionLimiterStats {
  StatsRegistry::Counter& requests =
      StatsRegistry::instance().getCounter("ConnectionLimiter.requests");
  StatsRegistry::Counter& grants = StatsRegistry::instance().getCounter("ConnectionLimiter.grants");

  static ConnectionLimiterStats& instance() {
    static ConnectionLimiterStats stats;
    return stats;
  }
};

[[maybe_unused]] const ConnectionLimiterStats& kBindStatsEarly = ConnectionLimiterStats::instance();

constexpr uint64_t kDefaultConnectionsPerSecond = 10;
constexpr uint64_t kDefaultBurst = 500;

}  // namespace

ConnectionLimiter::ConnectionLimiter(uint64_t connectionsPerSecond, uint64_t burst, Clock& clock)
    : clock_(clock),
      bucket_(clock.now(), static_cast<double>(connectionsPerSecond), static_cast<double>(burst),
              static_cast<double>(burst)) {}

ConnectionLimiter& ConnectionLimiter::instance() {
  // The settings are read once, on the first call, so gConfiguration must be in place before then;
  // later changes have no effect on this limiter.
  static ConnectionLimiter limiter(
      gConfiguration != nullptr ? gConfiguration->maxRushFetchConnectionsPerSecond
                                : kDefaultConnectionsPerSecond,
      gConfiguration != nullptr ? gConfiguration->maxRushFetchConnectionsBurst : kDefaultBurst);
  return limiter;
}

bool ConnectionLimiter::tryAcquire(uint64_t n) {
  // Asking for nothing succeeds without touching the bucket or the counters.
  if (n == 0) {
    return true;
  }
  bool granted;
  {
    MutexLock lock(mutex_);
    // Read the clock under the mutex, so that refills never see time run backwards.
    granted = bucket_.tryTake(clock_.now(), static_cast<double>(n));
  }
  // Counts connections, not calls: a refused request for 5 adds 5 to requests and nothing to
  // grants.
  ConnectionLimiterStats::instance().requests.fetch_add(n);
  if (granted) {
    ConnectionLimiterStats::instance().grants.fetch_add(n);
  }
  return granted;
}

}  // namespace lyr
