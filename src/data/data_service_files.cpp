// Opening, closing and releasing descriptors.
#include "config/configuration.h"
#include "core/logging.h"
#include "data/data_service_implementation.h"
#include "data/open_mode.h"
#include "data/replay_log.h"
#include "read/file_reader_lyr.h"

namespace lyr {
namespace {

constexpr auto kOpenRetryPause = std::chrono::seconds(2);
// How long an open waits for a reader the chunk prefetch service is still preparing.
constexpr auto kPreparedReaderWait = std::chrono::microseconds(100'000);
// Bit of the master's mode word that lets the kernel keep the file's cached pages.
constexpr uint16_t kKeepCacheModeBit = 0x4000;

}  // namespace

OpenResult DataService::Implementation::open(uint32_t inode, const std::string& path, uint8_t mode,
                                             uint32_t accessMask, uint32_t shareMode) {
  ReplayLogEntry record = replayLog_.logOperation("open", "path", path, "mode", mode, "accessMask",
                                                  accessMask, "shareMode", shareMode);
  try {
    const Deadline deadline(gConfiguration->requestTimeout, clock_);
    KeyLock key(mutexPool_, inode);
    SharingWords sharing{accessMask, shareMode};
    MutexLock lock(descriptorsMutex());
    if (InodeData* found = descriptorTable_.findInode(inode)) {
      if (found->masterVersion_ < kSharingMinVersion) {
        sharing = SharingWords{};
      }
    } else {
      descriptorTable_.addInode(inode, masterClient_.getMasterVersion());
    }
    // Set once the master's open must be taken back with the record: no descriptor came of it.
    bool undoMasterOpen = false;
    try {
      OpenFileInfo info;
      std::shared_ptr<FileReader> reader;
      {
        ScopedUnlock unlocked(descriptorsMutex());
        info = openAtMaster(inode, path, mode, sharing, deadline);
        // Waiting for a reader being prepared holds up no other file: only this inode's key is
        // held, which orders the opens of the inode.
        reader = chooseReader(inode, path, mode, info.attributes);
      }
      if (!sharing.isNeutral()) {
        sharingUsed_ = true;
      }
      auto [descriptor, data] = descriptorTable_.addDescriptor(inode, path, mode, sharing,
                                                               std::move(reader),
                                                               info.storageNodeGroup);
      InodeData& inodeData = descriptorTable_.inodeData(inode);
      try {
        // From its open on, whether it writes or not: a write lost for good while the
        // descriptor is open reaches it at its next fsync or close.
        if (beforeWriteHandle_) beforeWriteHandle_(inode);
        data.inodeWriteStateHandle_ = writeCache_.createWriteHandle(inode, path);
      } catch (...) {
        descriptorTable_.eraseDescriptor(inode, descriptor);
        undoMasterOpen = true;
        throw;
      }
      const SharingWords combined = foldSharing(inodeData.combinedSharing(), sharing);
      inodeData.combinedAccessMask_ = combined.accessMask;
      inodeData.combinedShareMode_ = combined.shareMode;
      // While no descriptor held the file open, the master sent no notices of its length, so
      // attributes cached meanwhile may predate another client's writes: the next look-up asks
      // the master, and what that client wrote and closed is read whole.
      if (inodeData.openDescriptors_.size() == 1 && fileChangeNotifier_) {
        fileChangeNotifier_(path, inode);
      }
      record.setResult("descriptor", descriptor);
      return OpenResult{data.fileReader_->inode(), descriptor,
                        (info.attributes.mode & kKeepCacheModeBit) != 0};
    } catch (...) {
      // A record made for this open and never used goes. Once the inode has no record, no later
      // release or maintenance pass would close it at the master: that is done here.
      if (eraseInodeIfUnused(inode) && undoMasterOpen) {
        lock.unlock();
        closeAfterFailedOpen(inode, path);
      }
      throw;
    }
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void DataService::Implementation::closeAfterFailedOpen(uint32_t inode, const std::string& path) {
  try {
    masterClient_.close(inode);
  } catch (...) {
    LYR_LOG_WARNING << "Failed to close " << path << " at the master after its open failed: "
                    << exceptionMessage(std::current_exception());
  }
}

OpenFileInfo DataService::Implementation::openAtMaster(uint32_t inode, const std::string& path,
                                                       uint8_t mode, SharingWords sharing,
                                                       const Deadline& deadline) {
  LyrStatus lastStatus = LyrStatus::kIoError;
  for (int attempt = 1;; ++attempt) {
    if (deadline.expired()) {
      throw DataServiceException("timeout while trying to open " + path, lastStatus);
    }
    if (attempt > 2) {
      clock_.sleepFor(kOpenRetryPause);
    }
    try {
      return masterClient_.open(inode, mode, sharing.pair());
    } catch (const LyrError& e) {
      if (!isTemporaryStatus(e.status()) || (mode & kOpenNoRetry) != 0) {
        throw;
      }
      LYR_LOG_WARNING << "Failed to open " << path << ", will retry (attempt " << attempt
                      << "): " << statusMessage(e.status());
      lastStatus = e.status();
    }
  }
}

std::shared_ptr<FileReader> DataService::Implementation::chooseReader(
    uint32_t inode, const std::string& path, uint8_t mode, const FileAttributes& attributes) {
  const bool objectStorage = (attributes.flags & FileAttributes::kFlagObjectStorageStub) != 0;
  if (readerFactory_) {
    return readerFactory_(path, inode, mode, objectStorage);
  }
  if (auto prefetched =
          chunkPrefetchService_.takePrefetchedReader(inode, path, kPreparedReaderWait)) {
    return prefetched;
  }
  chunkPrefetchService_.markOpenedDirectly(path);
  if (!objectStorage) {
    return std::make_shared<FileReaderLyr>(path, inode, mode, masterClient_,
                                           stripePrefetchService_);
  }
  return objectStoreReaderFactory_(path, inode, mode);
}

void DataService::Implementation::close(uint64_t descriptor) {
  ReplayLogEntry record = replayLog_.logOperation("close", "descriptor", descriptor);
  try {
    DescriptorData& data = lookupDescriptor(descriptor);
    const uint32_t inode = data.inode_;
    KeyLock key(mutexPool_, inode);
    MutexLock lock(descriptorsMutex());
    data.accessMask_ = kNeutralAccessMask;
    data.shareMode_ = kNeutralShareMode;
    InodeData& inodeData = descriptorTable_.inodeData(inode);
    if (inodeData.recomputeSharing() && !(inodeData.masterVersion_ < kSharingMinVersion)) {
      const uint64_t pair = inodeData.combinedSharing().pair();
      lock.unlock();
      masterClient_.updateInodeAccess(inode, pair);
    }
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void DataService::Implementation::release(uint64_t descriptor) {
  ReplayLogEntry record = replayLog_.logOperation("release", "descriptor", descriptor);
  try {
    DescriptorData& data = lookupDescriptor(descriptor);
    const uint32_t inode = data.inode_;
    const std::string path = data.path_;
    try {
      releaseAllLocks(inode, descriptor);
    } catch (...) {
      LYR_LOG_WARNING << "Exception in dropping file locks while closing file " << path << ": "
                      << exceptionMessage(std::current_exception());
    }
    KeyLock key(mutexPool_, inode);
    // The descriptor goes even when handing its data to writeback fails: its caller has
    // dropped the handle and could never release it again. The failure is reported afterwards.
    std::exception_ptr failure = releaseWriteHandle(data);
    bool closeAtMaster = false;
    {
      MutexLock lock(descriptorsMutex());
      descriptorTable_.eraseDescriptor(inode, descriptor);
      InodeData& inodeData = descriptorTable_.inodeData(inode);
      inodeData.recomputeSharing();
      if (inodeData.openDescriptors_.empty()) {
        LYR_ASSERT(inodeData.bsdLocks.locks.empty());
        LYR_ASSERT(inodeData.rangeLocks.acquired.locks().empty());
        if (!writeCache_.isInodeInUse(inode)) {
          descriptorTable_.inodes().erase(inode);
          closeAtMaster = true;
        }
      }
    }
    if (closeAtMaster) {
      masterClient_.close(inode);
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

std::exception_ptr DataService::Implementation::releaseWriteHandle(DescriptorData& data) {
  if (data.inodeWriteStateHandle_ == nullptr) {
    return nullptr;
  }
  std::exception_ptr failure;
  auto keep = [&failure] {
    if (!failure) {
      failure = std::current_exception();
    }
  };
  try {
    writeCache_.flush(data.inodeWriteStateHandle_, SyncMode::kBackground);
  } catch (...) {
    keep();
  }
  // A metadata file's data is written out before its handle goes back: a loss found meanwhile
  // then reaches this descriptor, instead of going with the file's write state, which the cache
  // drops as soon as it holds neither a handle nor data.
  const bool metadataWritten = data.isMetadataFile() && data.writtenTo_;
  if (metadataWritten) {
    try {
      writeCache_.flush(data.inodeWriteStateHandle_, SyncMode::kWait);
    } catch (const Exception& e) {
      LYR_LOG_WARNING << "Failed to flush data for metadata file " << data.path_
                      << " when releasing its descriptor: " << e.message();
    } catch (...) {
      keep();
    }
  }
  try {
    writeCache_.releaseWriteHandle(std::exchange(data.inodeWriteStateHandle_, nullptr));
  } catch (...) {
    keep();
  }
  if (!metadataWritten) {
    return failure;
  }
  try {
    masterClient_.broadcastMetadataChange(data.inode_, kMetawatchMetafile);
  } catch (const Exception& e) {
    LYR_LOG_WARNING << "Failed to notify master server about a change to the metadata file "
                    << data.path_ << ": " << e.message();
  } catch (...) {
    keep();
  }
  return failure;
}

}  // namespace lyr
