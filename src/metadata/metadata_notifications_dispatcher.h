// MetadataNotificationsDispatcher: hands the master's change notifications to one handler on a
// thread of its own, so that the master connection's thread never runs the handler. Each
// notification is delivered once at once; one that names a directory is delivered again after
// metawatch-repeat-delay, and of several for the same directory only the latest one's repeat
// survives. Undelivered entries are dropped at destruction.
// Thread-safe: post and setHandler from any thread; the handler runs on the dispatcher's thread
// only, one notification at a time, without the dispatcher's mutex, so it may post itself. The
// mutex is a leaf: nothing else is taken while it is held. A handler that throws is logged at
// WARNING and delivery goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/clock.h"
#include "core/thread_annotations.h"
#include "metadata/metadata_change_notification.h"

namespace lyr {

class MetadataNotificationsDispatcher {
 public:
  using Handler = std::function<void(const MetadataChangeNotification&)>;

  // Starts the thread. Due times and waits are on `clock`, which must outlive the dispatcher.
  explicit MetadataNotificationsDispatcher(Clock& clock = defaultClock());
  // Stops and joins the thread; pending repeats are never delivered.
  ~MetadataNotificationsDispatcher();
  MetadataNotificationsDispatcher(const MetadataNotificationsDispatcher&) = delete;
  MetadataNotificationsDispatcher& operator=(const MetadataNotificationsDispatcher&) = delete;

  // Queues the notification (and its repeat). Never waits for the handler.
  void post(MetadataChangeNotification notification) LYR_EXCLUDES(mutex_);
  // Replaces the handler; an empty one drops notifications. A call in progress finishes with
  // the handler it started with.
  void setHandler(Handler handler) LYR_EXCLUDES(mutex_);

 private:
  // Due time on the clock (ns) -> notification; equal times keep their posting order.
  using Queue = std::multimap<int64_t, MetadataChangeNotification>;

  void run() LYR_EXCLUDES(mutex_);
  // Releases the mutex (held through `lock`) while the handler runs.
  void deliverDue(MutexLock& lock) LYR_REQUIRES(mutex_);
  MetadataChangeNotification popFront() LYR_REQUIRES(mutex_);

  Clock& clock_;
  Mutex mutex_;
  // With mutex_: a notification was queued or the dispatcher stops. Of the _any kind so that
  // the clock can carry out the timed waits on a MutexLock.
  std::condition_variable_any condition_;
  Handler handler_ LYR_GUARDED_BY(mutex_);
  bool stop_ LYR_GUARDED_BY(mutex_) = false;
  Queue queue_ LYR_GUARDED_BY(mutex_);
  // Directory -> its one queued repeat.
  std::unordered_map<std::string, Queue::iterator> pendingRepeats_ LYR_GUARDED_BY(mutex_);
  std::thread thread_;  // last: starts once everything else exists
};

}  // namespace lyr
