// LockWaits: how a whole-file or range lock request of the data service waits: up to the
// file-lock time-out (LyrError 41), running the lock-wait callback once per request time-out and
// asking the interrupt check at least every 100 ms (LockWaitInterrupted). The base of the two
// lock tables, which wait on their inode's condition with the descriptor table's mutex; the
// callback and the check are guarded by that mutex, and the callback runs with it released.
#pragma once

#include <condition_variable>
#include <functional>

#include "core/clock.h"
#include "core/deadline.h"
#include "core/thread_annotations.h"
#include "data/descriptor_table.h"

namespace lyr {

class LockWaits {
 public:
  // Installs the function each waiting request calls once per request time-out.
  void setLockWaitCallback(std::function<void()> callback) LYR_EXCLUDES(table_.mutex());
  // Installs the function each waiting request asks whether its caller was interrupted.
  void setLockInterruptCheck(std::function<bool()> check) LYR_EXCLUDES(table_.mutex());

 protected:
  // The two limits of a lock wait: the file-lock time-out ends it; each request-time-out
  // period that passes runs the lock-wait callback.
  struct LockWait {
    Deadline limit;
    Deadline period;
  };

  LockWaits(DescriptorTable& table, Clock& clock) : table_(table), clock_(clock) {}
  LockWaits(const LockWaits&) = delete;
  LockWaits& operator=(const LockWaits&) = delete;
  ~LockWaits() = default;

  LockWait startLockWait();
  // Waits on `condition` until `ready()`; LyrError 41 once the file-lock time-out has passed,
  // LockWaitInterrupted once the interrupt check says so (asked at least every 100 ms).
  void waitForLock(std::condition_variable_any& condition, LockWait& wait,
                   const std::function<bool()>& ready) LYR_REQUIRES(table_.mutex());

  DescriptorTable& table_;
  Clock& clock_;

 private:
  std::function<void()> lockWaitCallback_ LYR_GUARDED_BY(table_.mutex());  // none unless set
  std::function<bool()> lockInterruptCheck_ LYR_GUARDED_BY(table_.mutex());  // none unless set
};

}  // namespace lyr
