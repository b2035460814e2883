/*
 * Caches credentials per link and lets one thread at a time fetch them for a link. A reader that
 * finds no usable set fetches it itself or waits for the fetch in flight; one that finds a set
 * close to expiry returns it at once and queues the link for the maintenance thread. Both paths
 * mark the entry as fetching, release the mutex for the request, then store the result and wake
 * the waiters. The user count keeps an entry in the map while the mutex is released.
 */
#include "objectstore/object_storage_access.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/logging.h"
#include "master/master_client.h"

namespace lyr {

namespace {

constexpr const char* kRetrieveFailed = "could not retrieve AWS access credentials";

}  // namespace

int64_t ObjectStorageAccess::systemTimeMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         1'000'000;
}

ObjectStorageAccess::ObjectStorageAccess(MasterClient& master)
    : ObjectStorageAccess(
          [&master](const std::string& linkName) {
            return master.getObjectStorageLinkAccess(linkName);
          },
          gConfiguration->objectStorageCredentialsPrefetchPeriod) {}

ObjectStorageAccess::ObjectStorageAccess(Fetch fetch, std::chrono::microseconds prefetchPeriod,
                                         WallClock wallClock)
    : fetch_(std::move(fetch)),
      prefetchPeriod_(prefetchPeriod),
      wallClock_(std::move(wallClock)),
      syncAccessRequests_(
          StatsRegistry::instance().getCounter("ObjectStorageAccess.aws.syncAccessRequests")),
      asyncAccessRequests_(
          StatsRegistry::instance().getCounter("ObjectStorageAccess.aws.asyncAccessRequests")) {
  // Started last, because the pass it runs uses the members initialised above.
  maintenanceThread_.start("Object storage credentials maintenance", kMaintenancePeriod,
                           [this] { refreshCredentials(); });
}

bool ObjectStorageAccess::usable(const Entry& entry) const {
  // Exactly 1000 ms left is no longer usable; 1001 ms is.
  return entry.info && entry.info->expiration - wallClock_() > kFetchNowLimitMs;
}

bool ObjectStorageAccess::dueForRenewal(const Entry& entry) const {
  // Missing or expired credentials count as 0 ms left. With a prefetch period of 0 the test below
  // is never true, so nothing is renewed in the background.
  const int64_t leftMs =
      entry.info ? std::max<int64_t>(entry.info->expiration - wallClock_(), 0) : 0;
  return std::chrono::microseconds(leftMs * 1000) < prefetchPeriod_;
}

void ObjectStorageAccess::fetchForReader(MutexLock& lock, Entry& entry,
                                         const std::string& linkName) {
  (void)lock;
  // Set before the mutex is released, so that others wait instead of sending a second request. The
  // entry reference stays valid meanwhile: the caller has counted itself in users, and map nodes
  // do not move.
  entry.fetching = true;
  std::optional<AwsS3AccessInfo> fetched;
  std::exception_ptr failure;
  {
    ScopedUnlock unlocked(mutex_);
    ++syncAccessRequests_;
    try {
      fetched = fetch_(linkName);
    } catch (...) {
      // The exception is held until the mutex is taken again; leaving here directly would keep
      // fetching set and the waiters asleep.
      failure = std::current_exception();
    }
  }
  if (fetched) {
    entry.info = std::make_shared<const AwsS3AccessInfo>(std::move(*fetched));
    entry.error = nullptr;
  } else {
    entry.error = failure;
  }
  entry.fetching = false;
  entry.changed.notifyAll();
}

std::shared_ptr<const AwsS3AccessInfo> ObjectStorageAccess::getAccessInfo(
    const std::string& linkName) {
  MutexLock lock(mutex_);
  Entry& entry = entries_[linkName];
  ++entry.users;
  // Wait for a fetch in flight; when it leaves no usable credentials and no error (a background
  // renewal failed), fetch once ourselves rather than hand out expired or no credentials.
  bool fetchedHere = false;
  // One fetch of our own ends the loop even if the new set has under 1 s left; otherwise such
  // short-lived credentials would be requested over and over.
  while (!entry.error && !usable(entry) && !fetchedHere) {
    if (entry.fetching) {
      entry.changed.wait(lock, [&entry]() { return !entry.fetching; });
      continue;
    }
    fetchForReader(lock, entry, linkName);
    fetchedHere = true;
  }
  --entry.users;
  if (entry.error || !entry.info) {
    const std::exception_ptr error = entry.error;
    // Callers waiting on a failed fetch share its error, and the last one out removes the entry so
    // that the next call asks the master afresh. The error was copied first because erasing
    // destroys the entry.
    if (entry.users == 0) entries_.erase(linkName);
    if (error) throw Exception(kRetrieveFailed, error);
    throw Exception(kRetrieveFailed);
  }
  std::shared_ptr<const AwsS3AccessInfo> info = entry.info;
  if (!entry.fetching && dueForRenewal(entry)) {
    refreshQueue_.insert(linkName);
    maintenanceThread_.trigger();
  }
  return info;
}

void ObjectStorageAccess::forgetRefusedSet(const std::string& linkName,
                                           const std::shared_ptr<const AwsS3AccessInfo>& set) {
  MutexLock lock(mutex_);
  auto it = entries_.find(linkName);
  // Compares the pointer, not the contents: if set 1 is refused after set 2 replaced it, set 2
  // stays. During a fetch nothing is dropped, since a successful one replaces the set anyway.
  if (it != entries_.end() && !it->second.fetching && it->second.info == set) {
    it->second.info.reset();
  }
}

void ObjectStorageAccess::refreshCredentials() {
  MutexLock lock(mutex_);
  // Names queued during a request are taken in this pass when they sort after the current one.
  for (auto next = refreshQueue_.begin(); next != refreshQueue_.end();) {
    // A copy, because the erase below destroys the queued string while its value is still needed
    // to find the next name.
    const std::string linkName = *next;
    Entry& entry = entries_[linkName];
    ++entry.users;
    if (!entry.fetching && dueForRenewal(entry)) {
      entry.fetching = true;
      std::optional<AwsS3AccessInfo> fetched;
      {
        ScopedUnlock unlocked(mutex_);
        ++asyncAccessRequests_;
        try {
          fetched = fetch_(linkName);
        } catch (...) {
          LYR_LOG_WARNING << "Request to refresh credentials for " << linkName
                          << " failed: " << exceptionMessage(std::current_exception());
        }
      }
      // A failed renewal keeps the old set and records no error, so readers go on using it until
      // it is nearly expired and then fetch for themselves.
      if (fetched) entry.info = std::make_shared<const AwsS3AccessInfo>(std::move(*fetched));
      entry.fetching = false;
      entry.changed.notifyAll();
    }
    --entry.users;
    refreshQueue_.erase(linkName);
    next = refreshQueue_.upper_bound(linkName);
  }
  // Only getAccessInfo queues links, so one that is no longer read is not renewed, and its entry
  // goes once its credentials run out.
  std::erase_if(entries_, [this](const auto& item) LYR_NO_THREAD_SAFETY_ANALYSIS {
    const Entry& entry = item.second;
    return entry.users == 0 && !entry.fetching && !entry.error && !usable(entry);
  });
}

}  // namespace lyr
