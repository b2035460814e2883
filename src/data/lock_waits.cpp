/*
 * Puts a lock request to sleep until its predicate holds, waking in between to poll for
 * interruption, enforce the time-out and run a callback. startLockWait sets both deadlines;
 * waitForLock takes them by reference and restarts only the period, so the total limit carries
 * over if the wait is resumed.
 */
#include "data/lock_waits.h"

#include <algorithm>

#include "config/configuration.h"
#include "data/data_service.h"

namespace lyr {
namespace {

// How often a lock wait asks whether its caller was interrupted.
constexpr int64_t kInterruptPollNs = 100'000'000;

}  // namespace

void LockWaits::setLockWaitCallback(std::function<void()> callback) {
  MutexLock lock(table_.mutex());
  lockWaitCallback_ = std::move(callback);
}

void LockWaits::setLockInterruptCheck(std::function<bool()> check) {
  MutexLock lock(table_.mutex());
  lockInterruptCheck_ = std::move(check);
}

LockWaits::LockWait LockWaits::startLockWait() {
  const Configuration& config = *gConfiguration;
  return LockWait{Deadline(config.fileLockTimeout, clock_),
                  Deadline(config.requestTimeout, clock_)};
}

void LockWaits::waitForLock(std::condition_variable_any& condition, LockWait& wait,
                            const std::function<bool()>& ready) {
  while (!ready()) {
    int64_t until = std::min(wait.limit.expiryTime(), wait.period.expiryTime());
    if (lockInterruptCheck_) {
      until = std::min(until, clock_.now() + kInterruptPollNs);
    }
    clock_.waitUntil(condition, table_.mutex(), until);
    // Tested before the interrupt and the time-out, so a lock granted at the last moment is kept.
    if (ready()) {
      return;
    }
    if (lockInterruptCheck_ && lockInterruptCheck_()) {
      throw LockWaitInterrupted(LyrStatus::kTimeout);
    }
    if (wait.limit.expired()) {
      throw LyrError(LyrStatus::kTimeout);
    }
    if (wait.period.expired()) {
      wait.period.reset();
      if (lockWaitCallback_) {
        // Copied under the mutex, since setLockWaitCallback may replace the member while it is
        // released. The loop then tests ready() again, as the state may have changed meanwhile.
        std::function<void()> callback = lockWaitCallback_;
        ScopedUnlock unlocked(table_.mutex());
        callback();
      }
    }
  }
}

}  // namespace lyr
