// The one process-wide logger. Until main installs its own, the slot holds a logger on standard
// error at INFO, so nothing ever logs into an empty slot; the logger in the slot at exit is
// destroyed then (static objects that log later still get a logger on standard error).
// setLogger is called by main before other threads run; afterwards the slot is only read.
#pragma once

#include <memory>

#include "core/abstract_level_aware_logger.h"

namespace lyr {

class LoggerProvider {
 public:
  static AbstractLevelAwareLogger& getLogger();
  // Installs the logger and destroys the previous one.
  static void setLogger(std::unique_ptr<AbstractLevelAwareLogger> logger);

 private:
  static std::unique_ptr<AbstractLevelAwareLogger>& slot();
};

}  // namespace lyr
