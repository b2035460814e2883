// Per-operation request statistics of the FUSE front end: "requests.total.<op>" counters and
// "requests.pending.<op>" gauges beside the all-operation "requests.total" and
// "requests.pending". The counters are striped: every FUSE worker counts every request, and
// workers on different CPUs must not write one cache line. Thread-safe: get() takes the
// registry's mutex (each callback calls it once and keeps the result); ScopedRequestCount is one
// request's guard, used by one thread.
#pragma once

#include <string>
#include <unordered_map>

#include "core/gauge.h"
#include "core/scoped_gauge_increment.h"
#include "core/striped_counter.h"
#include "core/thread_annotations.h"

namespace lyr {

struct RequestCounterPair {
  StripedCounter* total = nullptr;
  Gauge* pending = nullptr;
};

class RequestCounters {
 public:
  // The statistics of `name`, made on first use; the reference lives until process exit.
  static const RequestCounterPair& get(const std::string& name);
  static const RequestCounterPair& all();

 private:
  RequestCounters();
  static RequestCounters& instance();

  Mutex mutex_;
  std::unordered_map<std::string, RequestCounterPair> pairs_ LYR_GUARDED_BY(mutex_);
  RequestCounterPair all_;
};

// Counts one request at construction and keeps it pending until destruction.
class ScopedRequestCount {
 public:
  explicit ScopedRequestCount(const RequestCounterPair& operation);
  ScopedRequestCount(const ScopedRequestCount&) = delete;
  ScopedRequestCount& operator=(const ScopedRequestCount&) = delete;

 private:
  // Released in reverse order: the operation's gauge, then the all-operation one.
  ScopedGaugeIncrement allPending_;
  ScopedGaugeIncrement operationPending_;
};

}  // namespace lyr
