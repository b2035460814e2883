#include "core/logger_provider.h"

#include <atomic>
#include <iostream>
#include <vector>

#include "core/level_aware_logger.h"
#include "core/log_level.h"
#include "core/thread_annotations.h"

namespace lyr {
namespace {

// Constant-initialised, so it is valid in every static constructor and destructor. Null until
// the first use installs the default logger.
std::atomic<AbstractLevelAwareLogger*> current{nullptr};

// Owns every logger ever installed. It is never destroyed: static objects may log in their
// destructors, after any ordinary static would have gone.
struct Owned {
  Mutex mutex;
  std::vector<std::unique_ptr<AbstractLevelAwareLogger>> loggers LYR_GUARDED_BY(mutex);
};

Owned& owned() {
  static auto* all = new Owned;
  return *all;
}

AbstractLevelAwareLogger* install(std::unique_ptr<AbstractLevelAwareLogger> logger) {
  Owned& all = owned();
  MutexLock lock(all.mutex);
  AbstractLevelAwareLogger* raw = logger.get();
  all.loggers.push_back(std::move(logger));
  current.store(raw, std::memory_order_release);
  return raw;
}

}  // namespace

AbstractLevelAwareLogger& LoggerProvider::getLogger() {
  AbstractLevelAwareLogger* logger = current.load(std::memory_order_acquire);
  if (logger != nullptr) {
    return *logger;
  }
  static AbstractLevelAwareLogger* const first =
      install(std::make_unique<LevelAwareLogger>(std::cerr, kLogInfo, 0));
  (void)first;
  return *current.load(std::memory_order_acquire);
}

void LoggerProvider::setLogger(std::unique_ptr<AbstractLevelAwareLogger> logger) {
  if (logger) {
    getLogger();  // the default goes in first, so a later first use cannot replace this one
    install(std::move(logger));
  }
}

}  // namespace lyr
