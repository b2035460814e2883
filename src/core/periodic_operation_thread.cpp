/*
 * Runs an operation repeatedly on one thread, with a condition wait between runs. The destructor
 * and trigger() set flags under the mutex and then notify; the loop rereads those flags, so a
 * signal sent during a run is not lost.
 */
#include "core/periodic_operation_thread.h"

#include <exception>

#include "core/deadline.h"
#include "core/exception.h"
#include "core/logging.h"

namespace lyr {

PeriodicOperationThread::~PeriodicOperationThread() {
  if (!thread_.joinable()) {
    return;
  }
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  condition_.notify_all();
  thread_.join();
}

void PeriodicOperationThread::startThread(std::string name, std::chrono::nanoseconds period,
                                          std::function<void()> operation) {
  LYR_ASSERT(!thread_.joinable());
  name_ = std::move(name);
  period_ = period;
  // The thread starts last because run() reads name_ and period_ without the mutex.
  thread_ = std::thread(
      [this, operation = std::move(operation)]() mutable { run(std::move(operation)); });
}

void PeriodicOperationThread::trigger() {
  {
    MutexLock lock(mutex_);
    triggered_ = true;
  }
  condition_.notify_all();
}

bool PeriodicOperationThread::stopRequested() {
  MutexLock lock(mutex_);
  return stop_;
}

void PeriodicOperationThread::run(std::function<void()> operation) {
  for (;;) {
    try {
      operation();
      const Deadline deadline(period_, clock_);
      MutexLock lock(mutex_);
      // Rechecking the flags absorbs spurious wakeups, and the fixed deadline keeps them from
      // lengthening the wait.
      while (!stop_ && !triggered_) {
        if (clock_.waitUntil(condition_, lock, deadline.expiryTime()) == std::cv_status::timeout) {
          break;
        }
      }
      // A throwing run skips this, so a pending trigger survives the pause.
      triggered_ = false;
    } catch (...) {
      LYR_LOG_ERROR << "Unexpected exception in thread '" << name_
                    << "' caught to prevent client termination: "
                    << exceptionMessage(std::current_exception());
      clock_.sleepFor(std::chrono::seconds(1));
    }
    if (stopRequested()) {
      return;
    }
  }
}

}  // namespace lyr
