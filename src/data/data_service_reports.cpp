// File lengths, open-inode reports, the open-files listing and the replay log's start hook.
#include "core/logging.h"
#include "data/data_service_implementation.h"
#include "data/replay_log.h"
#include "protocol/file_messages.h"

namespace lyr {

// ---- file lengths ----

void DataService::Implementation::handleFileLengthChanged(const NetworkPacket& packet) {
  const auto notice = matocl::fileLengthChanged::deserialize(packet.bytes());
  {
    MutexLock lock(descriptorsMutex());
    changedInodes_.insert(notice.inode);
  }
  maintenanceThread_->trigger();
}

void DataService::Implementation::registerFileChangeNotifier(
    std::function<void(const std::string&, uint32_t)> notifier) {
  MutexLock lock(descriptorsMutex());
  fileChangeNotifier_ = std::move(notifier);
}

std::vector<std::pair<uint32_t, uint64_t>> DataService::Implementation::getFileLengthLowerBounds() {
  return writeCache_.getFileLengthLowerBounds();
}

// ---- open-inode reports ----

NetworkPacket DataService::Implementation::makeReservedInodesPacket(LyrVersion masterVersion) {
  MutexLock lock(descriptorsMutex());
  return makeReservedInodesPacketLocked(masterVersion);
}

NetworkPacket DataService::Implementation::makeReservedInodesPacketLocked(
    LyrVersion masterVersion) {
  const std::map<uint32_t, InodeData>& records = descriptorTable_.inodes();
  if (!sharingUsed_ || masterVersion < kSharingMinVersion) {
    std::vector<uint32_t> inodes;
    inodes.reserve(records.size());
    for (const auto& [inode, inodeData] : records) {
      inodes.push_back(inode);
    }
    return cltoma::reservedInodesLegacy::serialize(inodes);
  }
  std::vector<ReservedInode> entries;
  entries.reserve(records.size());
  for (const auto& [inode, inodeData] : records) {
    const SharingWords words = inodeData.masterVersion_ < kSharingMinVersion
                                   ? SharingWords{}
                                   : inodeData.combinedSharing();
    entries.push_back({inode, words.accessMask, words.shareMode});
  }
  return cltoma::reservedInodes::serialize(entries);
}

std::optional<std::unique_ptr<NetworkPacket>> DataService::Implementation::periodicReservedInodes(
    LyrVersion version) {
  // Runs on the dispatcher thread, which handles no other packet meanwhile: it never waits. While
  // a per-inode operation is under way (or a key is awaited), the report waits for the next pass.
  auto idle = mutexPool_.lockIfIdle();
  if (!idle.owns_lock()) {
    return std::nullopt;
  }
  if (!descriptorsMutex().tryLock()) {
    return std::nullopt;
  }
  MutexLock lock(descriptorsMutex(), std::adopt_lock);
  return std::make_unique<NetworkPacket>(makeReservedInodesPacketLocked(version));
}

// ---- listings ----

std::vector<OpenFileEntry> DataService::Implementation::openFilesSpecialFileEntries() {
  // The rows are copied under the mutex and the readers asked for their state after it is
  // released: a reader may hold its own mutex across a slow request.
  std::vector<OpenFileEntry> rows;
  std::vector<std::shared_ptr<FileReader>> readers;
  {
    MutexLock lock(descriptorsMutex());
    const std::map<uint64_t, DescriptorData>& descriptors = descriptorTable_.descriptors();
    rows.reserve(descriptors.size());
    readers.reserve(descriptors.size());
    for (const auto& [descriptor, data] : descriptors) {
      rows.push_back(
          {descriptor, data.inode_, data.path_, data.storageNodeGroup_, data.mode_, {}, data.uid_});
      readers.push_back(data.fileReader_);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].status = readers[i]->describe();
  }
  return rows;
}

std::vector<OpenFileListEntry> DataService::Implementation::listOpenFiles(const std::string& path) {
  return masterClient_.listOpenFiles(masterClient_.lookupPath(path).inode);
}

void DataService::Implementation::writeOpenRecords() {
  MutexLock lock(descriptorsMutex());
  for (const auto& [descriptor, data] : descriptorTable_.descriptors()) {
    ReplayLogEntry record = replayLog_.logOperation("open", "path", data.path_, "mode", data.mode_);
    record.setResult("descriptor", descriptor);
  }
}

}  // namespace lyr
