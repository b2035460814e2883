// UsageStatsFile: "/.-stats", every counter of the statistics registry, one per line (the value
// as an unsigned number right-aligned in 20 columns, two blanks, the name); the command "reset"
// zeroes all counters but the live-object counts and is taken only from the superuser or the
// mount's owner (LyrError 4 otherwise). Thread-safe as every cached listing.
#pragma once

#include <string>

#include "core/special_file.h"

namespace lyr {

class UsageStatsFile : public RwSpecialFile {
 public:
  bool handleCommand(const std::string& command) override;
  std::string generateContent() override;
};

}  // namespace lyr
