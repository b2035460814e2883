// The one process-wide logger. Until main installs its own, the slot holds a logger on standard
// error at INFO, so nothing ever logs into an empty slot.
// Any thread calls getLogger; setLogger is called by main (and by tests) while other threads may
// be logging, so the slot is an atomic pointer and a replaced logger is kept alive until exit:
// a thread that took it just before the swap may still be writing through it. Loggers are
// replaced a handful of times per process, so the kept ones cost nothing worth freeing.
// setLogger takes a private mutex guarding the list of kept loggers; getLogger takes none.
#pragma once

#include <memory>

#include "core/abstract_level_aware_logger.h"

namespace lyr {

class LoggerProvider {
 public:
  static AbstractLevelAwareLogger& getLogger();
  // Installs the logger; the previous one stays alive until exit.
  static void setLogger(std::unique_ptr<AbstractLevelAwareLogger> logger);
};

}  // namespace lyr
