#include "metadata/metadata_notifications_dispatcher.h"

#include <chrono>
#include <utility>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/logging.h"

namespace lyr {

MetadataNotificationsDispatcher::MetadataNotificationsDispatcher(Clock& clock)
    : clock_(clock), thread_([this] { run(); }) {}

MetadataNotificationsDispatcher::~MetadataNotificationsDispatcher() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  condition_.notify_all();
  thread_.join();
}

void MetadataNotificationsDispatcher::post(MetadataChangeNotification notification) {
  const int64_t delayNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(gConfiguration->metawatchRepeatDelay)
          .count();
  {
    MutexLock lock(mutex_);
    if (!notification.directory.empty() && delayNs > 0) {
      auto repeat = queue_.emplace(clock_.now() + delayNs, notification);
      auto [pending, inserted] = pendingRepeats_.try_emplace(notification.directory, repeat);
      if (!inserted) {
        queue_.erase(pending->second);
        pending->second = repeat;
      }
    }
    queue_.emplace(clock_.now(), std::move(notification));
  }
  condition_.notify_one();
}

void MetadataNotificationsDispatcher::setHandler(Handler handler) {
  MutexLock lock(mutex_);
  std::swap(handler_, handler);
  handler = nullptr;  // the previous handler goes while the mutex is held
}

MetadataChangeNotification MetadataNotificationsDispatcher::popFront() {
  auto first = queue_.begin();
  MetadataChangeNotification notification = std::move(first->second);
  auto pending = pendingRepeats_.find(notification.directory);
  if (pending != pendingRepeats_.end() && pending->second == first) pendingRepeats_.erase(pending);
  queue_.erase(first);
  return notification;
}

// Delivers every entry that is due, in due-time order, while the queue holds any; returns when
// the queue is empty, when the earliest entry lies in the future (after waiting for it or for a
// wake-up) or when stopping.
void MetadataNotificationsDispatcher::deliverDue(MutexLock& lock) {
  // stop_ is tested under the mutex before every wait, so a stop requested while a handler ran
  // is not missed.
  while (!queue_.empty() && !stop_) {
    const int64_t due = queue_.begin()->first;
    if (due > clock_.now()) {
      clock_.waitUntil(condition_, lock, due);
      return;
    }
    MetadataChangeNotification notification = popFront();
    Handler handler = handler_;
    {
      ScopedUnlock unlocked(mutex_);
      try {
        if (handler) handler(notification);
      } catch (...) {
        LYR_LOG_WARNING << "Could not handle metadata change notification: "
                        << exceptionMessage(std::current_exception());
      }
    }
    handler = nullptr;  // destroyed under the mutex, as setHandler does
  }
}

void MetadataNotificationsDispatcher::run() {
  while (true) {
    try {
      MutexLock lock(mutex_);
      while (true) {
        condition_.wait(lock, [this]() LYR_REQUIRES(mutex_) { return stop_ || !queue_.empty(); });
        if (stop_ && queue_.empty()) return;
        deliverDue(lock);
        if (stop_) return;
      }
    } catch (...) {
      LYR_LOG_ERROR << "Unexpected exception in MetadataNotificationsDispatcher: "
                    << exceptionMessage(std::current_exception());
      clock_.sleepFor(std::chrono::seconds(1));
    }
  }
}

}  // namespace lyr
