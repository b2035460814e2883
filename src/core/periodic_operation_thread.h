// PeriodicOperationThread: a named background thread that runs one operation at once when
// started and again a fixed delay after each run ends, until the object is destroyed. A run that
// throws is logged at ERROR and followed by a 1 s pause instead of the period; no exception ends
// the thread. start() once, from the owner's thread; the destructor stops and joins (it waits for
// a running operation or pause to end, and ends the wait between runs at once). trigger() may be
// called from any thread: it ends the current wait at once, or the next one when a run is going.
// Periods and pauses are measured on the clock given at construction (the steady clock by
// default).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/thread_annotations.h"

namespace lyr {

class PeriodicOperationThread {
 public:
  explicit PeriodicOperationThread(Clock& clock = defaultClock()) : clock_(clock) {}
  PeriodicOperationThread(const PeriodicOperationThread&) = delete;
  PeriodicOperationThread& operator=(const PeriodicOperationThread&) = delete;
  ~PeriodicOperationThread();

  template <typename Rep, typename Ratio>
  void start(std::string name, std::chrono::duration<Rep, Ratio> period,
             std::function<void()> operation) {
    startThread(std::move(name), std::chrono::duration_cast<std::chrono::nanoseconds>(period),
                std::move(operation));
  }

  // The next run starts without waiting for the period. Takes the thread's mutex briefly.
  void trigger();

  const std::string& name() const { return name_; }

 private:
  void startThread(std::string name, std::chrono::nanoseconds period,
                   std::function<void()> operation);
  void run(std::function<void()> operation);
  bool stopRequested() LYR_EXCLUDES(mutex_);

  Clock& clock_;
  std::string name_;
  std::chrono::nanoseconds period_{0};
  Mutex mutex_;
  bool stop_ LYR_GUARDED_BY(mutex_) = false;       // set once by the destructor
  bool triggered_ LYR_GUARDED_BY(mutex_) = false;  // set by trigger(), cleared after each wait
  std::condition_variable_any condition_;          // waited on with mutex_, on clock_
  std::thread thread_;
};

}  // namespace lyr
