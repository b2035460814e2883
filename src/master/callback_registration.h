// CallbackRegistration<Callable>: one callable registered with the master connection (a session
// routine, a pushed-packet handler, a periodic packet) and the promise its owner relies on when
// it unregisters: once retire() has returned, no call of the callable is running and none
// starts later. Calls of one registration are serialised; different registrations run in
// parallel. Registries hold shared pointers to registrations and run them after releasing their
// own mutex, so no registry lock is held while a callable runs.
// Thread-safe. Its run mutex is held while the callable runs: a callable may take any lock and
// may retire its own registration (that does not wait), but must not retire another
// registration that is waiting on it.
#pragma once

#include <utility>

#include "core/thread_annotations.h"

namespace lyr {

namespace master_detail {
// The registrations the calling thread is running, innermost first.
struct RunningFrame {
  const void* registration;
  const RunningFrame* outer;
};
inline thread_local const RunningFrame* tRunningFrames = nullptr;
}  // namespace master_detail

template <typename Callable>
class CallbackRegistration {
 public:
  explicit CallbackRegistration(Callable callable) : callable_(std::move(callable)) {}
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;

  // Calls use(callable) unless retired; returns false, calling nothing, once retired.
  // Exceptions of `use` pass through.
  template <typename Use>
  bool use(Use&& use) LYR_EXCLUDES(runMutex_) {
    MutexLock lock(runMutex_);
    if (retired_) {
      return false;
    }
    RunningOnThisThread running(this);
    std::forward<Use>(use)(callable_);
    return true;
  }

  // After return, no call runs and none starts; waits for a call on another thread to end.
  void retire() LYR_EXCLUDES(runMutex_) {
    if (isRunningOnThisThread()) {
      runMutex_.assertHeld();  // the call on this thread's stack holds it
      retired_ = true;
      return;
    }
    MutexLock lock(runMutex_);
    retired_ = true;
  }

  bool retired() const LYR_EXCLUDES(runMutex_) {
    MutexLock lock(runMutex_);
    return retired_;
  }

 private:
  class RunningOnThisThread {
   public:
    explicit RunningOnThisThread(const void* registration)
        : frame_{registration, master_detail::tRunningFrames} {
      master_detail::tRunningFrames = &frame_;
    }
    ~RunningOnThisThread() { master_detail::tRunningFrames = frame_.outer; }
    RunningOnThisThread(const RunningOnThisThread&) = delete;
    RunningOnThisThread& operator=(const RunningOnThisThread&) = delete;

   private:
    master_detail::RunningFrame frame_;
  };

  bool isRunningOnThisThread() const {
    for (auto* frame = master_detail::tRunningFrames; frame != nullptr; frame = frame->outer) {
      if (frame->registration == this) {
        return true;
      }
    }
    return false;
  }

  mutable Mutex runMutex_;  // held while the callable runs
  bool retired_ LYR_GUARDED_BY(runMutex_) = false;
  Callable callable_ LYR_GUARDED_BY(runMutex_);
};

}  // namespace lyr
