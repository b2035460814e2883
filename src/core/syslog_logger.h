// The logger that sends "[LEVEL] text" to the system log at the level's priority (the tee line,
// if any, carries the time stamp and the bare text). Whoever builds it opens the system log;
// the destructor closes it.
// Thread-safe (see AbstractLevelAwareLogger). Never throws except from startTee.
#pragma once

#include <string>

#include "core/abstract_level_aware_logger.h"

namespace lyr {

class SyslogLogger : public AbstractLevelAwareLogger {
 public:
  explicit SyslogLogger(int threshold);
  ~SyslogLogger() override;

  LogEntryBuilder getEntryBuilder(int level) override;
  std::string status() override { return "logging to syslog"; }

 private:
  void writeEntry(int level, const std::string& text);
};

}  // namespace lyr
