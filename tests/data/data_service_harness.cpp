/*
 * Builds a DataService on a test cluster and lets tests open files by name, reach the readers
 * behind their descriptors and look at what the master logged. The constructor fills the seams
 * first, because the service takes them by move when it is made. Opening a file runs the reader
 * factory, which appends to readers_; reader() and readerCount() look at that list under the same
 * mutex.
 */
#include "tests/data/data_service_harness.h"

#include "core/stats_registry.h"

namespace lyr::test {

DataServiceHarness::DataServiceHarness(Options options) : cluster_(options.cluster) {
  clock_.setAutoAdvance(true);
  DataServiceSeams seams;
  // Without this option the service never sees clock_, so advancing it changes nothing there.
  if (options.fakeClock) {
    seams.clock = &clock_;
  }
  seams.maxInodeRecords = options.maxInodeRecords;
  seams.beforeWriteHandle = std::move(options.beforeWriteHandle);
  if (!options.clientReaders) {
    seams.readerFactory = [this, beforeReader = std::move(options.beforeReader)](
                              const std::string& path, uint32_t inode, uint8_t mode, bool) {
      if (beforeReader) beforeReader(path);
      // The reader gets a callback, not the bytes, so it can see what was written after the open.
      auto reader = std::make_shared<TestReader>(
          path, inode, mode, master(), [this, inode] { return cluster_.fileData(inode); });
      // Locked after the hook and the construction, so a beforeReader that blocks or calls
      // reader() does not hold up the mutex.
      std::lock_guard lock(readersMutex_);
      readers_.push_back(reader);
      return reader;
    };
  }
  service_ =
      std::make_unique<DataService>(master(), replayLog_, LockSemantics::kPosix, std::move(seams));
}

DataServiceHarness::~DataServiceHarness() {
  service_.reset();
}

uint32_t DataServiceHarness::newFile(const std::string& name) {
  return cluster_.newFile(name, ChunkLayout::plainCopies(1));
}

uint32_t DataServiceHarness::inodeOf(const std::string& name) {
  auto found =
      cluster_.core().namespaceModel.lookup(rootIdentity(), NamespaceModel::kRootInode, name);
  // A failed lookup of any kind leads to a creation.
  return found.ok() ? found.value.inode : newFile(name);
}

uint64_t DataServiceHarness::open(const std::string& name, uint8_t mode, uint32_t accessMask,
                                  uint32_t shareMode) {
  return service_->open(inodeOf(name), "/" + name, mode, accessMask, shareMode).descriptor;
}

std::shared_ptr<TestReader> DataServiceHarness::reader(size_t index) {
  std::lock_guard lock(readersMutex_);
  return index < readers_.size() ? readers_[index] : nullptr;
}

size_t DataServiceHarness::readerCount() {
  std::lock_guard lock(readersMutex_);
  return readers_.size();
}

std::vector<LoggedPacket> DataServiceHarness::requests(uint32_t type) {
  std::vector<LoggedPacket> found;
  for (LoggedPacket& packet : cluster_.cluster().packets().all()) {
    if (packet.type == type) {
      found.push_back(std::move(packet));
    }
  }
  return found;
}

bool DataServiceHarness::awaitRequests(uint32_t type, size_t count) {
  return cluster_.cluster().packets().waitUntil([&](const std::vector<LoggedPacket>& packets) {
    return std::count_if(packets.begin(), packets.end(), [&](const LoggedPacket& p) {
             // At least `count` is enough; further requests do not fail the wait.
             return p.type == type;
           }) >= static_cast<ptrdiff_t>(count);
  });
}

uint64_t DataServiceHarness::liveObjects(const std::string& type) {
  const auto snapshot = StatsRegistry::instance().snapshot();
  auto it = snapshot.find("objects." + type);
  // A type without an entry in the snapshot counts as 0.
  return it == snapshot.end() ? 0 : it->second;
}

}  // namespace lyr::test
