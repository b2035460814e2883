/*
 * Hands out one shared monitor and turns its table into text, emptying it on each report.
 */
#include "core/performance_monitor.h"

#include <sstream>

namespace lyr {

PerformanceMonitor& PerformanceMonitor::instance() {
  static PerformanceMonitor monitor;
  return monitor;
}

std::string PerformanceMonitor::report() {
  std::unordered_map<std::string, Entry> taken;
  {
    MutexLock lock(mutex_);
    taken.swap(measurements_);
  }
  std::ostringstream text;
  // The map is unordered, so lines come in no fixed order.
  for (const auto& [name, entry] : taken) {
    text << name << ": " << entry.count << " measurements, " << entry.totalTimeNs << " ns\n";
  }
  return text.str();
}

}  // namespace lyr
