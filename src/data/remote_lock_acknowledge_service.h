// RemoteLockAcknowledgeService: confirms to the master the mandatory-lock changes it asked this
// client to confirm. A change is confirmed once no read or write of this client that the new
// locks forbid still runs on the inode and, when caches follow locks, the inode's buffered
// writes are flushed and its readers' data dropped. Its thread "remote mandatory lock
// acknowledged thread" makes a pass every second, and at once when a change arrives or a read
// or write ends while changes wait. The newest confirmable change of an inode confirms all its
// older ones; changes from a master other than the current one are dropped.
// Thread-safe. Lock order: mutex_ before the data service's descriptors mutex; never held while
// the master is asked, a reader drops its data or the write cache flushes.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "core/periodic_operation_thread.h"
#include "core/thread_annotations.h"
#include "data/data_service_implementation.h"
#include "protocol/lock_types.h"

namespace lyr {

class DataService::Implementation::RemoteLockAcknowledgeService {
 public:
  using SessionLocks = std::map<uint32_t, std::vector<LockedRange>>;

  // Declared by a read or write before its operation record: when both have gone, a pass
  // starts at once if changes wait.
  class OperationEndNotice {
   public:
    explicit OperationEndNotice(RemoteLockAcknowledgeService& service) : service_(service) {}
    ~OperationEndNotice() { service_.triggerIfWaiting(); }
    OperationEndNotice(const OperationEndNotice&) = delete;
    OperationEndNotice& operator=(const OperationEndNotice&) = delete;

   private:
    RemoteLockAcknowledgeService& service_;
  };

  // Starts the thread; `dataService` must outlive this service.
  explicit RemoteLockAcknowledgeService(Implementation& dataService);
  // Stops and joins the thread.
  ~RemoteLockAcknowledgeService() = default;
  RemoteLockAcknowledgeService(const RemoteLockAcknowledgeService&) = delete;
  RemoteLockAcknowledgeService& operator=(const RemoteLockAcknowledgeService&) = delete;

  // Queues a change to confirm and starts a pass at once.
  void enqueue(uint32_t inode, std::string masterUuid, uint64_t changeId, SessionLocks locks);
  // Starts a pass at once when changes wait (a read or write of the client has ended).
  void triggerIfWaiting();
  // One pass: confirms what can be confirmed now.
  void acknowledgePass();

 private:
  struct Request {
    std::string masterUuid;
    uint64_t changeId = 0;
    SessionLocks locks;
  };

  // Whether a running read or write of the inode conflicts with the request's mandatory
  // ranges. Requires the data service's descriptors mutex.
  bool conflictsWithRunningOperations(uint32_t inode, const Request& request)
      LYR_REQUIRES(dataService_.descriptorsMutex());
  // Flushes the inode's buffered writes and drops its readers' data; false (logged) on failure.
  bool clearBackgroundOperations(uint32_t inode);

  Implementation& dataService_;
  Mutex mutex_ LYR_ACQUIRED_BEFORE(dataService_.descriptorsMutex());
  std::map<uint32_t, std::list<Request>> requests_ LYR_GUARDED_BY(mutex_);
  PeriodicOperationThread thread_;  // last: started when everything else is ready
};

}  // namespace lyr
