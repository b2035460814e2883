/*
 * Lists a snapshot of the statistics counters as text and resets them on command.
 */
#include "control/usage_stats_file.h"

#include <cinttypes>
#include <cstdio>

#include "control/control_access.h"
#include "core/stats_registry.h"

namespace lyr {

std::string UsageStatsFile::generateContent() {
  std::string text;
  for (const auto& [name, value] : StatsRegistry::instance().snapshot()) {
    char number[32];
    // The largest uint64_t has 20 digits, so 23 bytes with blanks and terminator suffice.
    std::snprintf(number, sizeof(number), "%20" PRIu64 "  ", static_cast<uint64_t>(value));
    text += number;
    text += name;
    text += '\n';
  }
  return text;
}

bool UsageStatsFile::handleCommand(const std::string& command) {
  // Other commands return false before any access check.
  if (command != "reset") return false;
  requireRootOrMountOwner();
  StatsRegistry::instance().resetCounters();
  return true;
}

}  // namespace lyr
