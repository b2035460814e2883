/*
 * Holds lock changes announced by the master until this client's reads and writes no longer clash
 * with them, then confirms them. A change enters through enqueue, which wakes the thread; a pass
 * picks the confirmable changes under both mutexes, then clears caches and calls the master with
 * neither held, and last takes mutex_ again to remove what was confirmed. A change whose clearing
 * or confirmation fails stays queued, so a later pass tries it again.
 */
#include "data/remote_lock_acknowledge_service.h"

#include <utility>

#include "config/configuration.h"
#include "core/logging.h"

namespace lyr {

DataService::Implementation::RemoteLockAcknowledgeService::RemoteLockAcknowledgeService(
    Implementation& dataService)
    : dataService_(dataService) {
  thread_.start("remote mandatory lock acknowledged thread", std::chrono::seconds(1),
                [this] { acknowledgePass(); });
}

void DataService::Implementation::RemoteLockAcknowledgeService::enqueue(uint32_t inode,
                                                                        std::string masterUuid,
                                                                        uint64_t changeId,
                                                                        SessionLocks locks) {
  {
    // The inner scope frees mutex_ before the trigger, so the woken pass does not have to wait for
    // it.
    MutexLock lock(mutex_);
    requests_[inode].push_back(Request{std::move(masterUuid), changeId, std::move(locks)});
  }
  thread_.trigger();
}

void DataService::Implementation::RemoteLockAcknowledgeService::triggerIfWaiting() {
  bool waiting;
  {
    MutexLock lock(mutex_);
    waiting = !requests_.empty();
  }
  if (waiting) {
    thread_.trigger();
  }
}

bool DataService::Implementation::RemoteLockAcknowledgeService::conflictsWithRunningOperations(
    uint32_t inode, const Request& request) {
  const InodeData* found = dataService_.descriptorTable_.findInode(inode);
  // No entry for the inode means no recorded operation to conflict with.
  if (found == nullptr) {
    return false;
  }
  for (const auto& [session, ranges] : request.locks) {
    for (const LockedRange& range : ranges) {
      if (!range.isMandatory()) continue;
      for (const DataOperation& operation : found->operations_) {
        // Ends are exclusive: a lock on 0 to 10 and a write to 10 to 20 do not overlap.
        bool overlaps = range.start < operation.end && operation.start < range.end;
        // A shared lock still permits reads, so only writes conflict with it; an exclusive one
        // conflicts with both.
        bool forbidden = operation.type == DataOperation::Type::kWrite || !range.isShared();
        if (overlaps && forbidden) {
          return true;
        }
      }
    }
  }
  return false;
}

void DataService::Implementation::RemoteLockAcknowledgeService::acknowledgePass() {
  const std::string currentMaster = dataService_.masterClient_.getMasterUuid();
  std::map<uint32_t, uint64_t> confirmable;  // inode -> newest confirmable change
  {
    MutexLock lock(mutex_);
    MutexLock dataLock(dataService_.descriptorsMutex());
    for (auto& [inode, requests] : requests_) {
      std::erase_if(requests, [&](const Request& r) { return r.masterUuid != currentMaster; });
      for (const Request& request : requests) {
        if (!conflictsWithRunningOperations(inode, request)) {
          // A new entry starts at 0. With changes 5 and 7 free and 8 blocked, 7 is kept and 8
          // waits for a later pass.
          uint64_t& newest = confirmable[inode];
          newest = std::max(newest, request.changeId);
        }
      }
    }
    // Empty lists must go, since triggerIfWaiting takes any entry in the map as waiting work.
    std::erase_if(requests_, [](const auto& entry) { return entry.second.empty(); });
  }
  std::map<uint32_t, uint64_t> confirmed;
  for (const auto& [inode, changeId] : confirmable) {
    if (!clearBackgroundOperations(inode)) {
      continue;
    }
    try {
      dataService_.masterClient_.acknowledgeRemoteMandatoryLocks(inode, changeId);
      confirmed[inode] = changeId;
    } catch (...) {
      LYR_LOG_WARNING << "Failed to send acknowledgment for mandatory locks change for inode #"
                      << inode << ": " << exceptionMessage(std::current_exception());
    }
  }
  // New changes may have been queued while mutex_ was free; comparing ids keeps the newer ones:
  // after confirming 7, a change 8 stays.
  MutexLock lock(mutex_);
  for (const auto& [inode, confirmedId] : confirmed) {
    auto found = requests_.find(inode);
    if (found == requests_.end()) continue;
    const uint64_t changeId = confirmedId;  // a structured binding cannot be captured (clang)
    std::erase_if(found->second, [&](const Request& r) { return r.changeId <= changeId; });
    if (found->second.empty()) {
      requests_.erase(found);
    }
  }
}

bool DataService::Implementation::RemoteLockAcknowledgeService::clearBackgroundOperations(
    uint32_t inode) {
  const Configuration& config = *gConfiguration;
  if (!config.obeyMandatoryRangeLocks || !config.synchronizeFilesWithLockedRange) {
    return true;
  }
  try {
    KeyLock key(dataService_.mutexPool_, inode);
    // Shared pointers keep the readers alive once the descriptors mutex is released, which must
    // happen before dropAll and flush.
    std::vector<std::shared_ptr<FileReader>> readers;
    {
      MutexLock dataLock(dataService_.descriptorsMutex());
      const InodeData* found = dataService_.descriptorTable_.findInode(inode);
      if (found == nullptr) {
        return true;
      }
      for (const auto& [descriptor, data] : found->openDescriptors_) {
        readers.push_back(data->fileReader_);
      }
    }
    for (const std::shared_ptr<FileReader>& reader : readers) {
      reader->dropAll();
    }
    dataService_.writeCache_.flush(inode, SyncMode::kWait);
    return true;
  } catch (const LyrError& e) {
    LYR_LOG_WARNING << "Error while clearing background operations for inode #" << inode << ": "
                    << statusMessage(e.status());
  } catch (const Exception& e) {
    LYR_LOG_WARNING << "Exception while clearing background operations for inode #" << inode << ": "
                    << e.message();
  }
  return false;
}

}  // namespace lyr
