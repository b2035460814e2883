/*
 * Runs read-ahead steps of queued readers on a fixed set of threads, taking turns through a list.
 * A worker claims the entry under cursor_, moves the cursor to the next idle entry and runs the
 * step with the mutex released. Afterwards the entry stays queued or is erased. A worker that
 * leaves idle entries behind wakes another one, so wake-ups spread as a chain.
 */
#include "read/stripe_prefetch_service.h"

#include <chrono>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/logging.h"

namespace lyr {

namespace {

std::chrono::microseconds stepTimeout() {
  return gConfiguration != nullptr ? gConfiguration->csHardReadTimeout
                                   : std::chrono::microseconds(2'000'000);
}

}  // namespace

StripePrefetchService::StripePrefetchService(uint32_t threads)
    : wakeUps_(threads), cursor_(queue_.end()) {
  workers_.reserve(threads);
  for (uint32_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this, i] { runWorker(i); });
  }
}

StripePrefetchService::~StripePrefetchService() {
  try {
    stop();
  } catch (...) {
    // Nothing to report to: the service is going away.
  }
  queue_.clear();
}

void StripePrefetchService::stop() {
  {
    // stop_ changes under the mutex so that a worker cannot check it, miss the change and then
    // sleep through the notification.
    MutexLock lock(mutex_);
    stop_ = true;
  }
  for (CondVar& wakeUp : wakeUps_) wakeUp.notifyAll();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void StripePrefetchService::enqueue(std::shared_ptr<FileReader> reader) {
  MutexLock lock(mutex_);
  for (QueueEntry& entry : queue_) {
    if (entry.reader == reader) {
      if (entry.busy) entry.again = true;
      return;
    }
  }
  queue_.push_front(QueueEntry{std::move(reader)});
  // With the cursor at end() nothing was idle, so the new entry is next. Otherwise the worker that
  // takes the cursor's entry wakes a helper for the rest.
  if (cursor_ == queue_.end()) {
    cursor_ = queue_.begin();
    wakeOne();
  }
}

void StripePrefetchService::wakeOne() {
  if (idle_.empty()) return;
  const uint32_t worker = idle_.back();
  idle_.pop_back();  // a second wake-up goes to another worker
  wakeUps_[worker].notifyOne();
}

size_t StripePrefetchService::queued() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

StripePrefetchService::Queue::iterator StripePrefetchService::nextIdle(Queue::iterator from) {
  auto it = from;
  while (true) {
    ++it;
    if (it == queue_.end()) it = queue_.begin();
    if (it == from) return queue_.end();
    if (!it->busy) return it;
  }
}

void StripePrefetchService::runWorker(uint32_t worker) {
  MutexLock lock(mutex_);
  while (!stop_) {
    try {
      workerPass(lock, worker);
    } catch (...) {
      // workerPass holds the mutex again whenever it ends.
      std::erase(idle_, worker);
      LYR_LOG_ERROR << "Unexpected exception in StripePrefetchService worker thread: "
                    << exceptionMessage(std::current_exception());
      wakeUps_[worker].waitFor(lock, std::chrono::seconds(1),
                               [this]() LYR_REQUIRES(mutex_) { return stop_; });
    }
  }
}

void StripePrefetchService::workerPass(MutexLock& lock, uint32_t worker) {
  while (!stop_ && cursor_ == queue_.end()) {
    idle_.push_back(worker);
    wakeUps_[worker].wait(lock);
    std::erase(idle_, worker);  // still listed after a spurious wake-up or the stop
  }
  if (stop_) return;

  // The list iterator survives inserts and erasures of other entries while the mutex is released;
  // a busy entry is erased only by its own worker.
  const Queue::iterator entry = cursor_;
  cursor_ = nextIdle(entry);
  if (cursor_ != queue_.end()) {
    wakeOne();  // more idle readers than this worker can take
  }
  std::shared_ptr<FileReader> reader = entry->reader;
  entry->busy = true;

  bool more = false;
  bool failed = false;
  {
    ScopedUnlock unlocked(mutex_);
    try {
      more = reader->prefetchStep(stepTimeout());
    } catch (...) {
      failed = true;  // the reader has undone what the step started
    }
  }

  entry->busy = false;
  if (!failed && (more || entry->again)) {
    entry->again = false;
    // If others are idle, this entry waits its turn; otherwise this worker takes it again on its
    // next pass, so nobody is woken.
    if (cursor_ == queue_.end()) cursor_ = entry;
  } else {
    queue_.erase(entry);
  }
  reader.reset();
}

}  // namespace lyr
