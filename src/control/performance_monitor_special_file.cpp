/*
 * Passes the shared monitor's report on as the file's text, unchanged.
 */
#include "control/performance_monitor_special_file.h"

#include "core/performance_monitor.h"

namespace lyr {

std::string PerformanceMonitorSpecialFile::generateContent() {
  return PerformanceMonitor::instance().report();
}

}  // namespace lyr
