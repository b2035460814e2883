// ObjectStorageAccess: the client's cache of object-store credentials, one set per object storage
// link, fetched from the master when missing or within 1 s of expiry and renewed in the
// background once less than the prefetch period (object-storage-credentials-prefetch-period) is
// left, so that reads rarely wait for the master. At most one request per link is in flight;
// readers needing credentials wait for it. A set is immutable and shared: a reader may keep using
// one after the cache has replaced it. Credentials live only in memory and are never logged.
// Thread-safe. mutex_ is never held during a master request; lock order: mutex_, then the
// maintenance thread's own mutex. getAccessInfo throws Exception "could not retrieve AWS access
// credentials" (with the master's failure as cause) and never returns an empty set. The
// maintenance thread ("Object storage credentials maintenance", every minute and on demand)
// starts with the object and is stopped and joined first by its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/periodic_operation_thread.h"
#include "core/stats_registry.h"
#include "core/thread_annotations.h"
#include "protocol/aws_s3_access_info.h"

namespace lyr {

class MasterClient;

class ObjectStorageAccess {
 public:
  // Asks the master for a link's credentials; throws on any failure.
  using Fetch = std::function<AwsS3AccessInfo(const std::string& linkName)>;
  // Wall-clock time in milliseconds since the Unix epoch.
  using WallClock = std::function<int64_t()>;

  static constexpr int64_t kFetchNowLimitMs = 1000;
  static constexpr std::chrono::minutes kMaintenancePeriod{1};

  // Credentials from the master, renewed the configured prefetch period ahead of expiry.
  explicit ObjectStorageAccess(MasterClient& master);
  ObjectStorageAccess(Fetch fetch, std::chrono::microseconds prefetchPeriod,
                      WallClock wallClock = systemTimeMs);
  ~ObjectStorageAccess() = default;
  ObjectStorageAccess(const ObjectStorageAccess&) = delete;
  ObjectStorageAccess& operator=(const ObjectStorageAccess&) = delete;

  // The credentials of the link; may wait for a request to the master.
  std::shared_ptr<const AwsS3AccessInfo> getAccessInfo(const std::string& linkName);

  // The object store refused `set`: when it is still the link's current set, it is dropped, so
  // that the next getAccessInfo asks the master for the credentials in force.
  void forgetRefusedSet(const std::string& linkName,
                        const std::shared_ptr<const AwsS3AccessInfo>& set);

  static int64_t systemTimeMs();

 private:
  // One link's credentials. Every field is guarded by mutex_.
  struct Entry {
    std::shared_ptr<const AwsS3AccessInfo> info;  // empty until a fetch succeeds
    std::exception_ptr error;                     // failure of the last synchronous fetch
    CondVar changed;                              // notified when a fetch ends
    bool fetching = false;                        // one thread is asking the master
    int32_t users = 0;                            // calls working on the entry: not erased
  };

  // Whether the credentials have more than 1 s left.
  bool usable(const Entry& entry) const;
  // Whether less than the prefetch period is left (no credentials: always).
  bool dueForRenewal(const Entry& entry) const;
  // Fetches for a reader, with mutex_ released during the request; sets info or error.
  void fetchForReader(MutexLock& lock, Entry& entry, const std::string& linkName)
      LYR_REQUIRES(mutex_);
  // One maintenance pass: renews queued links, then drops unused entries near expiry.
  void refreshCredentials();

  const Fetch fetch_;
  const std::chrono::microseconds prefetchPeriod_;
  const WallClock wallClock_;
  Mutex mutex_;  // guards entries_, refreshQueue_ and every entry's fields
  std::map<std::string, Entry> entries_ LYR_GUARDED_BY(mutex_);
  std::set<std::string> refreshQueue_ LYR_GUARDED_BY(mutex_);
  StatsRegistry::Counter& syncAccessRequests_;
  StatsRegistry::Counter& asyncAccessRequests_;
  PeriodicOperationThread maintenanceThread_;  // last: stops before the rest goes
};

}  // namespace lyr
