/*
 * Hands out named gauges that share one period length. The registry mutex covers lookup, creation,
 * period changes and snapshots, while later updates through a returned reference take just the
 * gauge's own mutex.
 */
#include "core/gauge_registry.h"

#include <tuple>

#include "core/exception.h"

namespace lyr {

GaugeRegistry& GaugeRegistry::instance() {
  // Never destroyed: components keep gauge references until the process ends.
  static GaugeRegistry* const registry = new GaugeRegistry();
  return *registry;
}

Gauge& GaugeRegistry::gauge(const std::string& name) {
  MutexLock lock(mutex_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) {
    // Built in place because a Gauge can't be copied or moved; map nodes keep their address, so
    // earlier references survive later insertions.
    it = gauges_
             .emplace(std::piecewise_construct, std::forward_as_tuple(name),
                      std::forward_as_tuple(*this, periodUs_))
             .first;
  }
  return it->second;
}

void GaugeRegistry::setPeriod(uint64_t periodUs) {
  if (periodUs == 0) {
    throw Exception("gauge period must be at least 1us");
  }
  // Held across the loop and the store, so a gauge created concurrently is either reached by the
  // loop or built with the new period.
  MutexLock lock(mutex_);
  for (auto& [name, gauge] : gauges_) {
    gauge.setPeriod(periodUs);
  }
  periodUs_ = periodUs;
}

uint64_t GaugeRegistry::period() const {
  MutexLock lock(mutex_);
  return periodUs_;
}

std::map<std::string, Gauge::Reading> GaugeRegistry::snapshot() {
  MutexLock lock(mutex_);
  std::map<std::string, Gauge::Reading> result;
  for (auto& [name, gauge] : gauges_) {
    result.emplace(name, gauge.read());
  }
  return result;
}

}  // namespace lyr
