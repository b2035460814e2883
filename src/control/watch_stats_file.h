// WatchStatsFile: "/.-watch", the time-weighted gauges over their last complete period: a header
// line, then per gauge its name and the current, minimum, maximum and average values. Reading it
// switches gauge tracking on; the command "disable" switches it off, and a time interval
// ("500ms", "2min") sets the gauges' period. An interval that is refused, 0 included (a period
// must last), is logged at WARNING and fails the write with LyrError 6; text that is no number
// fails with Exception (status 22). Commands are taken only from the superuser or the mount's
// owner (LyrError 4 otherwise); reading is open to all. Thread-safe as every cached listing.
#pragma once

#include <string>

#include "core/special_file.h"

namespace lyr {

class WatchStatsFile : public RwSpecialFile {
 public:
  bool handleCommand(const std::string& command) override;
  std::string generateContent() override;
};

}  // namespace lyr
