#include "fuse/start_guard.h"

#include <exception>

#include "core/exception.h"
#include "core/execution_log.h"
#include "core/logging.h"

namespace lyr {

int runGuarded(const std::function<int()>& startUp) noexcept {
  try {
    return startUp();
  } catch (...) {
    try {
      LYR_LOG_CRITICAL << "Uncaught exception: " << exceptionMessage(std::current_exception());
      ExecutionLog::instance().stopRecording();
    } catch (...) {
      // Nothing is left to report with: the status still tells the failure.
    }
    return 1;
  }
}

}  // namespace lyr
