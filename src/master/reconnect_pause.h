// The pause of a connecting thread before its next attempt, and which failures it logs. Every
// failure lengthens the pause by 100 ms up to 2000 ms, whatever its text: the text only decides
// whether the failure is logged (a new text, or every 30th attempt), so that alternating errors
// cannot make the thread spin. Owned by one connecting thread; takes no lock; never throws.
#pragma once

#include <cstdint>
#include <string>

namespace lyr {

class ReconnectPause {
 public:
  static constexpr int64_t kStepMs = 100;
  static constexpr int64_t kMaxMs = 2000;
  static constexpr uint32_t kRepeatLogPeriod = 30;

  explicit ReconnectPause(int64_t firstPauseMs) : pauseMs_(firstPauseMs) {}

  int64_t ms() const { return pauseMs_; }
  uint32_t attempts() const { return attempts_; }
  // Replaces the pause (a refused session: at once, or the keep-retrying-auth period).
  void set(int64_t pauseMs) { pauseMs_ = pauseMs; }

  // Counts a failed attempt and lengthens the pause.
  void countFailure();
  // The same for a failure with `text`; true when it is to be logged.
  bool countFailure(const std::string& text);

 private:
  int64_t pauseMs_;
  uint32_t attempts_ = 0;
  std::string lastError_;
};

}  // namespace lyr
