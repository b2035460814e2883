// The logger that writes time-stamped "[LEVEL] text" lines to a stream: standard error, or a
// log file it owns (opened for appending, with a new-session banner).
// Thread-safe (see AbstractLevelAwareLogger). The file constructor throws Exception
// "could not open file '<path>' for logging".
#pragma once

#include <ostream>
#include <string>

#include "core/abstract_level_aware_logger.h"
#include "core/log_file.h"

namespace lyr {

class LevelAwareLogger : public AbstractLevelAwareLogger {
 public:
  // The stream must outlive the logger.
  LevelAwareLogger(std::ostream& stream, int threshold, int microseconds);
  LevelAwareLogger(const std::string& path, int threshold, int microseconds);
  ~LevelAwareLogger() override;

  LogEntryBuilder getEntryBuilder(int level) override;
  std::string status() override { return status_; }

 private:
  void writeEntry(const std::string& text);

  LogFile output_;
  const std::string status_;
};

}  // namespace lyr
