// StripePrefetchService: the worker threads that run the read-ahead of file readers in the
// background. A reader with read-ahead to do enqueues a shared reference to itself; the workers
// call its prefetchStep one step at a time, in turn with every other queued reader, until it
// reports no more work or throws. A reader is queued at most once and never stepped by two
// workers at once; an enqueue during its step earns it one more step. The worker woken for new
// work is the one that went idle last, so that a single busy reader keeps one warm thread.
// Thread-safe. mutex_ guards the queue, the cursor, the entries' flags and the stop flag; it is
// never held during a step. Lock order: a reader's own mutex, then mutex_ (readers enqueue
// while holding theirs). The destructor stops and joins the workers (a running step finishes),
// then releases the queued readers.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "read/file_reader.h"

namespace lyr {

class StripePrefetchService {
 public:
  explicit StripePrefetchService(uint32_t threads);
  StripePrefetchService(const StripePrefetchService&) = delete;
  StripePrefetchService& operator=(const StripePrefetchService&) = delete;
  ~StripePrefetchService();

  // Queues the reader for read-ahead steps; never waits.
  void enqueue(std::shared_ptr<FileReader> reader);

  // Readers queued now (for tests and statistics).
  size_t queued() const;

 private:
  struct QueueEntry {
    std::shared_ptr<FileReader> reader;
    bool busy = false;   // a worker runs its step now
    bool again = false;  // enqueued again during that step
  };
  using Queue = std::list<QueueEntry>;

  void runWorker(uint32_t worker) LYR_EXCLUDES(mutex_);
  void workerPass(MutexLock& lock, uint32_t worker) LYR_REQUIRES(mutex_);
  // Wakes the worker that went idle last, if any is idle.
  void wakeOne() LYR_REQUIRES(mutex_);
  // The next idle entry after `from` (wrapping), or end() when there is none but `from`.
  Queue::iterator nextIdle(Queue::iterator from) LYR_REQUIRES(mutex_);
  void stop() LYR_EXCLUDES(mutex_);

  mutable Mutex mutex_;
  // One per worker, with mutex_; sized by the constructor before any worker starts.
  std::vector<CondVar> wakeUps_;
  std::vector<std::thread> workers_;  // started by the constructor, joined by stop()
  // Workers waiting for work, the one that went idle last at the back.
  std::vector<uint32_t> idle_ LYR_GUARDED_BY(mutex_);
  bool stop_ LYR_GUARDED_BY(mutex_) = false;
  Queue queue_ LYR_GUARDED_BY(mutex_);
  // The next entry to serve; queue_.end() when none is idle.
  Queue::iterator cursor_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
