#include "core/logger_provider.h"

#include <iostream>

#include "core/level_aware_logger.h"
#include "core/log_level.h"

namespace lyr {

std::unique_ptr<AbstractLevelAwareLogger>& LoggerProvider::slot() {
  static std::unique_ptr<AbstractLevelAwareLogger> logger =
      std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0);
  return logger;
}

AbstractLevelAwareLogger& LoggerProvider::getLogger() {
  return *slot();
}

void LoggerProvider::setLogger(std::unique_ptr<AbstractLevelAwareLogger> logger) {
  if (logger) {
    slot() = std::move(logger);
  }
}

}  // namespace lyr
