// PerformanceMonitorSpecialFile: "/.-performance-monitor", the report of the process-wide
// performance monitor (which takes the measurements out as it reports them). Read-only listing;
// thread-safe as every cached listing.
#pragma once

#include <string>

#include "core/special_file.h"

namespace lyr {

class PerformanceMonitorSpecialFile : public CachedReadSpecialFile {
 public:
  std::string generateContent() override;
};

}  // namespace lyr
