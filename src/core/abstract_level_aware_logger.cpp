/*
 * Keeps the optional tee file and its status text, changing both together under mutex_ so that
 * teeStatus() matches the file in use.
 */
#include "core/abstract_level_aware_logger.h"

#include <ios>

namespace lyr {

AbstractLevelAwareLogger::AbstractLevelAwareLogger(int threshold)
    : threshold_(threshold), teeStatus_("not teeing") {}

AbstractLevelAwareLogger::~AbstractLevelAwareLogger() = default;

void AbstractLevelAwareLogger::startTee(const std::string& path, int microseconds) {
  // The file is opened before attachTee takes mutex_, so a failed open changes nothing and a slow
  // one holds up no logging.
  attachTee(std::make_unique<LogFile>(path, std::ios_base::out | std::ios_base::app, microseconds),
            path);
}

void AbstractLevelAwareLogger::attachTee(std::unique_ptr<LogFile> tee, const std::string& path) {
  MutexLock lock(mutex_);
  // Destroys the previous tee while no entry is being written.
  tee_ = std::move(tee);
  teeStatus_ = "teeing to " + path;
}

void AbstractLevelAwareLogger::stopTee() {
  MutexLock lock(mutex_);
  tee_.reset();
  teeStatus_ = "not teeing";
}

std::string AbstractLevelAwareLogger::teeStatus() {
  MutexLock lock(mutex_);
  return teeStatus_;
}

void AbstractLevelAwareLogger::writeTeeLineLocked(const std::string& text) {
  if (tee_) {
    tee_->writeLine(text);
  }
}

}  // namespace lyr
