// PerformanceMonitor: the process-wide table of named timing measurements shown by the
// performance-monitor control file. Thread-safe; report() takes the mutex only to swap the
// table out. Nothing records into the table yet, so every report is an empty text.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/thread_annotations.h"

namespace lyr {

class PerformanceMonitor {
 public:
  static PerformanceMonitor& instance();

  // Takes every measurement out of the table and returns their text.
  std::string report();

 private:
  struct Entry {
    int64_t totalTimeNs = 0;
    uint32_t count = 0;
  };

  Mutex mutex_;
  std::unordered_map<std::string, Entry> measurements_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
