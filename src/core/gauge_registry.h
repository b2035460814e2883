// GaugeRegistry: the process-wide set of named time-weighted gauges, and the switch that
// ScopedGaugeIncrement holders consult. Thread-safe. Lock order: the registry mutex before a
// gauge's mutex (snapshot, setPeriod). Gauges are created on demand and never removed or moved.
// setPeriod refuses a period of 0 with Exception (status 22).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/gauge.h"

namespace lyr {

class GaugeRegistry {
 public:
  static constexpr uint64_t kDefaultPeriodUs = 1'000'000;

  // The process-wide registry: created on first call, never destroyed.
  static GaugeRegistry& instance();

  GaugeRegistry() = default;
  GaugeRegistry(const GaugeRegistry&) = delete;
  GaugeRegistry& operator=(const GaugeRegistry&) = delete;

  // The gauge of `name`, created with the current period when absent.
  Gauge& gauge(const std::string& name);

  void setEnabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

  // Gives every existing gauge and every later one the new period; refuses 0.
  void setPeriod(uint64_t periodUs);
  uint64_t period() const;

  // The reading of every gauge at the present time, in byte-wise name order.
  std::map<std::string, Gauge::Reading> snapshot();

 private:
  std::atomic<bool> enabled_{false};
  mutable Mutex mutex_;                                         // taken before any gauge's own
  std::map<std::string, Gauge> gauges_ LYR_GUARDED_BY(mutex_);  // the structure; gauges lock
  uint64_t periodUs_ LYR_GUARDED_BY(mutex_) = kDefaultPeriodUs;
};

}  // namespace lyr
