/*
 * Translates levels to names and syslog priorities; both switches have a default, so an
 * out-of-range level still gets a result.
 */
#include "core/log_level.h"

#include <syslog.h>

namespace lyr {

const char* logLevelName(int level) {
  switch (level) {
    case kLogDebug:
      return "DEBUG";
    case kLogInfo:
      return "INFO";
    case kLogWarning:
      return "WARNING";
    case kLogError:
      return "ERROR";
    case kLogCritical:
      return "CRITICAL";
    default:
      return "????";
  }
}

int logLevelSyslogPriority(int level) {
  switch (level) {
    case kLogDebug:
      return LOG_DEBUG;
    case kLogInfo:
      return LOG_INFO;
    case kLogWarning:
      return LOG_WARNING;
    case kLogError:
      return LOG_ERR;
    // Serves kLogCritical as well as unknown values: level 4 and level 7 both give LOG_CRIT.
    default:
      return LOG_CRIT;
  }
}

}  // namespace lyr
