/*
 * Formats entries for syslog and repeats them on the tee line, both under one mutex so that the
 * two outputs keep the same order.
 */
#include "core/syslog_logger.h"

#include <syslog.h>

#include "core/log_level.h"

namespace lyr {

SyslogLogger::SyslogLogger(int threshold) : AbstractLevelAwareLogger(threshold) {}

SyslogLogger::~SyslogLogger() {
  closelog();
}

LogEntryBuilder SyslogLogger::getEntryBuilder(int level) {
  if (level < threshold_.load()) {
    // Below the threshold the builder gets an empty writer, so nothing reaches writeEntry.
    return LogEntryBuilder(LogEntryBuilder::Writer());
  }
  return LogEntryBuilder([this, level](std::string text) { writeEntry(level, text); });
}

void SyslogLogger::writeEntry(int level, const std::string& text) {
  MutexLock lock(mutex_);
  syslog(logLevelSyslogPriority(level), "[%s] %s", logLevelName(level), text.c_str());
  writeTeeLineLocked(text);
}

}  // namespace lyr
