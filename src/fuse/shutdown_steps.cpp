/*
 * Gives each step its own try block and the error line another, so a failing log cannot end the
 * loop either.
 */
#include "fuse/shutdown_steps.h"

#include <exception>

#include "core/exception.h"
#include "core/logging.h"

namespace lyr {

void runShutdownSteps(std::initializer_list<std::function<void()>> steps) noexcept {
  for (const std::function<void()>& step : steps) {
    try {
      step();
    } catch (...) {
      try {
        LYR_LOG_ERROR << "Shutdown failed: " << exceptionMessage(std::current_exception());
      } catch (...) {
      }
    }
  }
}

}  // namespace lyr
