/*
 * Formats a snapshot of the gauges as an aligned table and turns written commands into registry
 * settings. Both directions work on the one GaugeRegistry, so a period or a switch-off applies to
 * all readers. A read after "disable" enables tracking again.
 */
#include "control/watch_stats_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "control/control_access.h"
#include "core/exception.h"
#include "core/gauge_registry.h"
#include "core/leading_int.h"
#include "core/logging.h"
#include "core/duration.h"

namespace lyr {

std::string WatchStatsFile::generateContent() {
  GaugeRegistry& registry = GaugeRegistry::instance();
  registry.setEnabled(true);
  const auto readings = registry.snapshot();
  size_t width = 0;
  // The longest name sets the first column; with no gauges it is 0 and only the header line is
  // printed.
  for (const auto& entry : readings) width = std::max(width, entry.first.size());

  std::string text(width + 1, ' ');
  char field[64];
  for (const char* heading : {"curr", "min", "max", "avg"}) {
    std::snprintf(field, sizeof(field), "%12s", heading);
    text += field;
  }
  text += '\n';
  for (const auto& [name, reading] : readings) {
    text += name;
    text.append(width + 1 - name.size(), ' ');
    for (uint64_t value : {reading.value, reading.min, reading.max}) {
      // One blank plus 11 columns matches the headings' 12; a longer number is not cut but pushes
      // its row to the right.
      std::snprintf(field, sizeof(field), " %11" PRIu64, value);
      text += field;
    }
    std::snprintf(field, sizeof(field), " %11.2f", reading.average());
    text += field;
    text += '\n';
  }
  return text;
}

bool WatchStatsFile::handleCommand(const std::string& command) {
  // Checked before the command is looked at, so even nonsense is refused for lack of rights first.
  requireRootOrMountOwner();
  GaugeRegistry& registry = GaugeRegistry::instance();
  if (command == "disable") {
    registry.setEnabled(false);
    return true;
  }
  // Text that is no number at all is not an interval: a plain I/O error, nothing logged.
  if (!readLeadingInt(command)) {
    throw Exception("'" + command + "' is not a time interval");
  }
  try {
    const auto period = parseTimeInterval(command);
    if (period.count() == 0) {
      // Thrown inside the try so that a zero interval is logged and converted like one the parser
      // refuses.
      throw Exception("time interval expression does not have a positive number");
    }
    registry.setPeriod(static_cast<uint64_t>(period.count()));
  } catch (const Exception& e) {
    LYR_LOG_WARNING << "Failed to set interval for dynamic statistics file: " << e.what();
    throw LyrError(LyrStatus::kInvalidArgument);
  }
  return true;
}

}  // namespace lyr
