/*
 * Keeps a total counter and a pending gauge for each operation name, created under the mutex on
 * first use, beside an all-operation pair created with the singleton. ScopedRequestCount adds to
 * both totals at once and holds both gauges up until the request ends.
 */
#include "fuse/request_counters.h"

#include "core/gauge_registry.h"

namespace lyr {

RequestCounters::RequestCounters() {
  all_.total = &getStripedCounter("requests.total");
  all_.pending = &GaugeRegistry::instance().gauge("requests.pending");
}

RequestCounters& RequestCounters::instance() {
  static RequestCounters counters;
  return counters;
}

const RequestCounterPair& RequestCounters::get(const std::string& name) {
  RequestCounters& counters = instance();
  MutexLock lock(counters.mutex_);
  auto [entry, inserted] = counters.pairs_.try_emplace(name);
  if (inserted) {
    entry->second.total = &getStripedCounter("requests.total." + name);
    entry->second.pending = &GaugeRegistry::instance().gauge("requests.pending." + name);
  }
  // Rehashing an unordered_map does not move its elements and nothing here erases one, so the
  // reference stays valid after the lock is released.
  return entry->second;
}

const RequestCounterPair& RequestCounters::all() { return instance().all_; }

namespace {

ScopedGaugeIncrement countAll(const RequestCounterPair& operation) {
  operation.total->add(1);
  RequestCounters::all().total->add(1);
  return ScopedGaugeIncrement(*RequestCounters::all().pending);
}

}  // namespace

ScopedRequestCount::ScopedRequestCount(const RequestCounterPair& operation)
    : allPending_(countAll(operation)), operationPending_(*operation.pending) {}

}  // namespace lyr
