// PipelineWorker<T>: a bounded queue served by one thread that hands every item, oldest first,
// to a handler. push waits while the queue is full; tryPush never waits and refuses instead (a
// FUSE thread must not wait for room). Once stopped, pushing throws QueueShuttingDownException
// "Queue is shutting down" (items queued before the stop are still handled). Thread-safe: any thread may push, clear and stop; the handler runs on the worker
// thread only and must not throw. The mutex guards the items and the shutting-down flag and is
// never held while the handler runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "core/exception.h"
#include "core/thread_annotations.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(QueueShuttingDownException, Exception);

template <class T>
class PipelineWorker {
 public:
  // Starts the worker thread at once.
  PipelineWorker(uint64_t capacity, std::function<void(T)> handler)
      : capacity_(capacity), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }
  PipelineWorker(const PipelineWorker&) = delete;
  PipelineWorker& operator=(const PipelineWorker&) = delete;
  // Stops the worker; items still queued are dropped unhandled.
  virtual ~PipelineWorker() { stop(); }

  // Queues `item`, waiting while the queue is full.
  void push(T item) {
    MutexLock lock(mutex_);
    while (true) {
      if (shuttingDown_) throw QueueShuttingDownException("Queue is shutting down");
      if (items_.size() < capacity_) {
        items_.push_back(std::move(item));
        notEmpty_.notifyOne();
        return;
      }
      notFull_.wait(lock);
    }
  }

  // Queues `item` unless the queue is full or `admit`, called under the mutex with the queued
  // items, refuses it; true when queued. Never waits.
  template <class Admit>
  bool tryPush(T item, Admit admit) {
    MutexLock lock(mutex_);
    if (shuttingDown_) throw QueueShuttingDownException("Queue is shutting down");
    if (items_.size() >= capacity_ || !admit(std::as_const(items_))) return false;
    items_.push_back(std::move(item));
    notEmpty_.notifyOne();
    return true;
  }

  // Drops the queued items that `matches` selects, unhandled.
  template <class Matches>
  void removeIf(Matches matches) {
    MutexLock lock(mutex_);
    std::erase_if(items_, matches);
    notFull_.notifyAll();
  }

  // Drops every queued item unhandled; producers waiting for room go on.
  void clear() {
    MutexLock lock(mutex_);
    items_.clear();
    notFull_.notifyAll();
  }

  // Handles what is queued, then ends the worker thread and waits for it; only the first call
  // does anything.
  void stop() {
    if (stopped_.exchange(true)) return;
    {
      MutexLock lock(mutex_);
      shuttingDown_ = true;
      notEmpty_.notifyAll();
      notFull_.notifyAll();
    }
    thread_.join();
  }

 private:
  void run() {
    while (true) {
      T item;
      {
        MutexLock lock(mutex_);
        notEmpty_.wait(lock, [&]() LYR_REQUIRES(mutex_) { return shuttingDown_ || !items_.empty(); });
        if (items_.empty()) return;  // shutting down with nothing left
        item = std::move(items_.front());
        items_.pop_front();
        notFull_.notifyOne();
      }
      handler_(std::move(item));
    }
  }

  const uint64_t capacity_;
  Mutex mutex_;
  CondVar notFull_;
  CondVar notEmpty_;
  std::deque<T> items_ LYR_GUARDED_BY(mutex_);
  bool shuttingDown_ LYR_GUARDED_BY(mutex_) = false;
  std::function<void(T)> handler_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace lyr
