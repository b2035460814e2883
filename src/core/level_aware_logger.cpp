/*
 * Gives each admitted entry a builder whose destructor calls writeEntry, so a line is written when
 * the logging statement ends, not when getEntryBuilder returns.
 */
#include "core/level_aware_logger.h"

#include <ios>

#include "core/log_level.h"

namespace lyr {

LevelAwareLogger::LevelAwareLogger(std::ostream& stream, int threshold, int microseconds)
    : AbstractLevelAwareLogger(threshold),
      output_(stream, microseconds),
      status_("logging to unknown stream") {}

LevelAwareLogger::LevelAwareLogger(const std::string& path, int threshold, int microseconds)
    : AbstractLevelAwareLogger(threshold),
      output_(path, std::ios_base::out | std::ios_base::app, microseconds),
      status_("logging to " + path) {}

LevelAwareLogger::~LevelAwareLogger() = default;

LogEntryBuilder LevelAwareLogger::getEntryBuilder(int level) {
  if (level < threshold_.load()) {
    return LogEntryBuilder(LogEntryBuilder::Writer());
  }
  // The lambda holds this, so the builder must be gone before the logger is destroyed.
  LogEntryBuilder builder([this](std::string text) { writeEntry(text); });
  builder << "[" << logLevelName(level) << "] ";
  return builder;
}

void LevelAwareLogger::writeEntry(const std::string& text) {
  // One lock spans both writes, so entries from concurrent threads reach the output and the tee in
  // the same order.
  MutexLock lock(mutex_);
  output_.writeLine(text);
  writeTeeLineLocked(text);
}

}  // namespace lyr
