#include "core/logger_provider.h"

#include <atomic>
#include <iostream>

#include "core/level_aware_logger.h"
#include "core/log_level.h"

namespace lyr {
namespace {

// Set once the slot has been destroyed at process exit; constant-initialised, so it is valid
// in every static destructor.
std::atomic<bool> slotDestroyed{false};

struct Slot {
  std::unique_ptr<AbstractLevelAwareLogger> logger =
      std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0);
  ~Slot() {
    slotDestroyed.store(true);
    logger.reset();
  }
};

// Serves static objects that log in their destructors after the slot has gone. Never freed.
AbstractLevelAwareLogger& lateLogger() {
  static auto* logger = new LevelAwareLogger(std::cerr, kLogInfo, 0);
  return *logger;
}

}  // namespace

std::unique_ptr<AbstractLevelAwareLogger>& LoggerProvider::slot() {
  static Slot slot;
  return slot.logger;
}

AbstractLevelAwareLogger& LoggerProvider::getLogger() {
  if (slotDestroyed.load(std::memory_order_relaxed)) {
    return lateLogger();
  }
  return *slot();
}

void LoggerProvider::setLogger(std::unique_ptr<AbstractLevelAwareLogger> logger) {
  if (logger) {
    slot() = std::move(logger);
  }
}

}  // namespace lyr
