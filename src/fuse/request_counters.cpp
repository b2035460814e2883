#include "fuse/request_counters.h"

#include "core/gauge_registry.h"

namespace lyr {

RequestCounters::RequestCounters() {
  all_.total = &StatsRegistry::instance().getCounter("requests.total");
  all_.pending = &GaugeRegistry::instance().gauge("requests.pending");
}

RequestCounters& RequestCounters::instance() {
  static RequestCounters counters;
  return counters;
}

const RequestCounterPair& RequestCounters::get(const std::string& name) {
  RequestCounters& counters = instance();
  std::lock_guard<std::mutex> lock(counters.mutex_);
  auto [entry, inserted] = counters.pairs_.try_emplace(name);
  if (inserted) {
    entry->second.total = &StatsRegistry::instance().getCounter("requests.total." + name);
    entry->second.pending = &GaugeRegistry::instance().gauge("requests.pending." + name);
  }
  return entry->second;
}

const RequestCounterPair& RequestCounters::all() { return instance().all_; }

namespace {

ScopedGaugeIncrement countAll(const RequestCounterPair& operation) {
  operation.total->fetch_add(1, std::memory_order_relaxed);
  RequestCounters::all().total->fetch_add(1, std::memory_order_relaxed);
  return ScopedGaugeIncrement(*RequestCounters::all().pending);
}

}  // namespace

ScopedRequestCount::ScopedRequestCount(const RequestCounterPair& operation)
    : allPending_(countAll(operation)), operationPending_(*operation.pending) {}

}  // namespace lyr
