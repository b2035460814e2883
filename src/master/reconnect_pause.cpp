/*
 * Counting comes first, so the decision to log sees the new attempt number.
 */
#include "master/reconnect_pause.h"

#include <algorithm>

namespace lyr {

void ReconnectPause::countFailure() {
  ++attempts_;
  // From 1950 ms the pause becomes 2000, not 2050.
  pauseMs_ = std::min(pauseMs_ + kStepMs, kMaxMs);
}

bool ReconnectPause::countFailure(const std::string& text) {
  countFailure();
  const bool log = text != lastError_ || attempts_ % kRepeatLogPeriod == 0;
  lastError_ = text;
  return log;
}

}  // namespace lyr
