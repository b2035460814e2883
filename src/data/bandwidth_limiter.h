// BandwidthLimiter: makes callers wait until a BandwidthSource has granted the bytes they want
// to move. Callers are served strictly in arrival order: only the request at the head of the
// queue consumes granted bytes, asks the source or sleeps; the others wait behind it. Granted
// bytes stay usable for the time the grant names; after a partial grant the source is asked
// again only after the delay it names, after a failed request after 1 s, and never more often
// than every kMinRequestIntervalNs when a grant would otherwise make the head ask at once again
// (a grant valid for no time, or a partial one with no delay). Grant durations are converted
// with saturating arithmetic. Every request has an absolute deadline (steady-clock ns).
// Thread-safe: any number of threads call acquire at once. mutex_ guards every field below it;
// it is released (scoped unlocks) while the head asks the source and while it sleeps. Lock
// order: the owner's mutex (QosService) before mutex_. Counted under "objects.BandwidthLimiter".
// acquire throws TimeoutException when the deadline passes first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/gauge.h"
#include "core/stats_countable.h"
#include "core/stats_registry.h"
#include "core/thread_annotations.h"
#include "data/bandwidth_source.h"

namespace lyr {

class BandwidthLimiter : public StatsCountable<BandwidthLimiter> {
 public:
  static constexpr const char* kTypeName = "BandwidthLimiter";
  // The least time between two requests to the source that a grant can cause.
  static constexpr int64_t kMinRequestIntervalNs = 10'000'000;
  // The pause after a request to the source failed.
  static constexpr int64_t kFailedRequestPauseNs = 1'000'000'000;

  struct Stats {
    uint64_t waitingRequests = 0;  // the head included
    uint64_t waitingBytes = 0;     // sizes of the requests in the queue
    uint64_t windowBytes = 0;      // bytes served within the accounting window
    double throughput = 0.0;       // windowBytes per second of window
  };

  // `name` only names the statistics ("BandwidthLimiter." + name + ...).
  // `clock` must outlive the limiter.
  BandwidthLimiter(const std::string& name, std::shared_ptr<BandwidthSource> source,
                   Clock& clock = defaultClock());
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Returns once `bytes` may be moved; `deadline` is an absolute steady-clock time point (ns).
  void acquire(uint64_t bytes, int64_t deadline) LYR_EXCLUDES(mutex_);
  // From now on requests pass without waiting for bandwidth; there is no way back.
  void disable() LYR_EXCLUDES(mutex_);
  // True when no usable grant is held. Only for a caller that holds the only reference (no
  // request in progress).
  bool isIdle() LYR_EXCLUDES(mutex_);
  Stats getStats() LYR_EXCLUDES(mutex_);

 private:
  struct Waiter {
    std::condition_variable_any condition;  // waited on with mutex_
  };
  struct Served {
    uint64_t bytes;
    int64_t time;
  };
  struct Statistics {
    explicit Statistics(const std::string& name);
    StatsRegistry::Counter& requestsTotal;
    StatsRegistry::Counter& requestsFailed;
    StatsRegistry::Counter& requestsSatisfied;
    StatsRegistry::Counter& requestsNotSatisfied;
    StatsRegistry::Counter& throttled;
    Gauge& queued;
    Gauge& sleeping;
  };
  using Waiters = std::list<Waiter>;

  void waitForTurn(Waiters::iterator waiter, uint64_t bytes, int64_t deadline)
      LYR_REQUIRES(mutex_);
  void consume(uint64_t bytes, int64_t deadline) LYR_REQUIRES(mutex_);
  void askSource() LYR_REQUIRES(mutex_);
  void complete(Waiters::iterator waiter, uint64_t bytes) LYR_REQUIRES(mutex_);
  void pruneHistory(int64_t now) LYR_REQUIRES(mutex_);

  const std::shared_ptr<BandwidthSource> source_;
  Clock& clock_;
  Statistics stats_;

  Mutex mutex_;
  Waiters pendingRequests_ LYR_GUARDED_BY(mutex_);  // front = head
  std::deque<Served> grantHistory_ LYR_GUARDED_BY(mutex_);
  uint64_t requestedBytes_ LYR_GUARDED_BY(mutex_) = 0;  // queued request sizes + history sizes
  bool enabled_ LYR_GUARDED_BY(mutex_) = true;
  uint64_t availableBandwidth_ LYR_GUARDED_BY(mutex_) = 0;
  uint64_t windowUs_ LYR_GUARDED_BY(mutex_) = 0;
  std::optional<int64_t> grantExpiry_ LYR_GUARDED_BY(mutex_);
  std::optional<int64_t> nextRequestTime_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
