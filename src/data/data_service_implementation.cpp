// Assembly and destruction of the data service, the shared steps of its operations and the
// maintenance tick.
#include "data/data_service_implementation.h"

#include <algorithm>
#include <utility>

#include "config/configuration.h"
#include "core/block_buffer.h"
#include "core/crc32_engine.h"
#include "core/logging.h"
#include "data/remote_lock_acknowledge_service.h"
#include "data/replay_log.h"
#include "net/connection_pool.h"
#include "net/packet_writer.h"
#include "objectstore/file_reader_s3.h"
#include "protocol/file_messages.h"
#include "protocol/lock_messages.h"

namespace lyr {
namespace {

constexpr auto kMaintenancePeriod = std::chrono::milliseconds(300);
// Looked at on a maintenance tick, so the cleanup runs at the first tick that finds 30 s gone by,
// which can be a little late.
constexpr int64_t kQosCleanupPeriodS = 30;
// In microseconds, so 5 s. It bounds the send of the open-inode report made from the session
// routine that runs after a registration.
constexpr uint64_t kReservedInodesSendTimeoutUs = 5'000'000;
// The shortest period of the open-inode and lock reports. An interval of 0 (or less) asks for
// them as often as the master connection passes over its records, every 100 ms; taken
// literally it would send them on every wake-up, and each queued report wakes it again.
constexpr std::chrono::microseconds kMinReportPeriod = std::chrono::milliseconds(100);
// Offset and size are each held to this limit, not their sum. The sum is then at most 2^61 - 2,
// which leaves ample room for the block margins that reads and writes add before a uint64_t could
// wrap.
constexpr uint64_t kMaxFileRange = (uint64_t{1} << 60) - 1;

// Pushed packets the service handles: emptied before the service goes.
constexpr uint32_t kHandledPacketTypes[] = {
    matocl::fileLengthChanged::kType,
    matocl::fileUnlocked::kType,
    matocl::rangeLocksChanged::kType,
    matocl::mandatoryLocksChanged::kType,
    matocl::reservedInodesErrors::kType,
};

// The value is not read. The lambda runs in this file's static initialisation to make the three
// classCounter() calls.
[[maybe_unused]] const bool kCountersBound = [] {
  StatsCountable<DescriptorData>::classCounter();
  StatsCountable<InodeData>::classCounter();
  StatsCountable<BsdLock>::classCounter();
  return true;
}();

}  // namespace

// Members are built in the order the class declares them, whatever order this list has. The lock
// tables take references to the descriptor table, the key table and the write cache, and the
// prefetch service to the reader factory, so those must stay declared ahead of their users.
// seams.clock must not be null and its clock must outlive the service, which keeps a reference to
// it.
DataService::Implementation::Implementation(MasterClient& masterClient, ReplayLog& replayLog,
                                            LockSemantics lockSemantics, DataServiceSeams seams)
    : masterClient_(masterClient),
      clock_(*seams.clock),
      readerFactory_(std::move(seams.readerFactory)),
      beforeWriteHandle_(std::move(seams.beforeWriteHandle)),
      objectStorageAccess_(masterClient),
      objectStoreReaderFactory_([this](const std::string& path, uint32_t inode, uint8_t mode) {
        return std::make_shared<FileReaderS3>(path, inode, mode, masterClient_,
                                              objectStorageAccess_);
      }),
      stripePrefetchService_(gConfiguration->stripePrefetchThreads),
      writeCache_(masterClient),
      qosService_(
          masterClient,
          [&masterClient](const std::string& group) {
            // The lambda outlives the constructor's parameter but not the client it names:
            // capturing a reference by reference binds to the MasterClient itself, so this stays
            // valid as long as the client does.
            return std::make_shared<QosService::MasterBandwidthSource>(masterClient, group);
          },
          clock_),
      qosCleanupStopwatch_(clock_),
      chunkPrefetchService_(masterClient, stripePrefetchService_, objectStoreReaderFactory_,
                            [this](uint32_t inode, uint64_t offset, uint64_t size) {
                              // The callbacks given to the prefetch service reach writeCache_
                              // through `this`. The cache is declared before that service and is
                              // therefore destroyed after it.
                              writeCache_.flushBeforeRead(inode, offset, size);
                            },
                            ChunkserverAccess::processWide(),
                            [this](uint32_t inode) { return writeCache_.isInodeInUse(inode); },
                            clock_),
      descriptorTable_(lockSemantics, seams.maxInodeRecords),
      replayLog_(replayLog),
      lockSemantics_(lockSemantics),
      wholeFileLocks_(descriptorTable_, masterClient, replayLog, clock_),
      rangeLocks_(descriptorTable_, masterClient, replayLog, clock_, mutexPool_, writeCache_,
                  lockSemantics),
      mandatoryLocks_(descriptorTable_, masterClient) {
  // Both the acknowledge service and the maintenance thread get `this`, so they are made in the
  // body, once the members they reach through it exist. A tick may run from here on, even before
  // registerWithMaster has finished.
  acknowledgeService_ = std::make_unique<RemoteLockAcknowledgeService>(*this);
  maintenanceThread_.emplace(clock_);
  maintenanceThread_->start("DataService maintenance", kMaintenancePeriod,
                            [this] { periodicMaintenance(); });
  // The integer division rounds down to whole blocks; a memory size below one block gives a
  // capacity of 0.
  sharedBlockBufferPool().setCapacity(
      static_cast<uint32_t>(gConfiguration->residualMemorySize.count() / kLyrBlockSize));
  if (!hasSse42()) {
    LYR_LOG_INFO << "No SSE 4.2 detected, CRC checksums will use a slower implementation";
  }
  // The destructor does not run for an object whose constructor throws, yet some packet handlers
  // that capture `this` may already be installed. They are taken out by hand here. The guards, the
  // thread and the acknowledge service are members and go by themselves as the exception leaves.
  try {
    registerWithMaster();
  } catch (...) {
    for (uint32_t type : kHandledPacketTypes) {
      masterClient_.setPacketHandler(type, {});
    }
    throw;
  }
}

void DataService::Implementation::registerWithMaster() {
  const Configuration& config = *gConfiguration;
  // Turns a member function into a packet handler and drops the string argument. The mandatory
  // lock handler needs that argument, so it is registered with a lambda of its own.
  auto handler = [this](void (Implementation::*handle)(const NetworkPacket&)) {
    return [this, handle](const NetworkPacket& packet, const std::string&) {
      (this->*handle)(packet);
    };
  };
  auto addReport = [this](PeriodicPacket::Generator generator, std::chrono::microseconds period,
                          LyrVersion minimumVersion) {
    // Raises short intervals: 0 or 40 ms becomes 100 ms, while 5 s stays 5 s.
    period = std::max(period, kMinReportPeriod);
    auto guard = masterClient_.addPeriodicPacket(
        PeriodicPacket(std::move(generator), PeriodicPacket::Targets::kMaster,
                       static_cast<uint64_t>(period.count()), minimumVersion));
    guard.arm();
    periodicPacketGuards_.push_back(std::move(guard));
  };
  // For routines that need neither the socket nor the master's version.
  auto addRoutine = [this](SessionRoutineKind kind, std::function<void()> routine) {
    auto guard = masterClient_.addSessionRoutine(
        kind, [routine = std::move(routine)](Socket&, LyrVersion) { routine(); });
    guard.arm();
    sessionRoutineGuards_.push_back(std::move(guard));
  };

  masterClient_.setPacketHandler(matocl::fileLengthChanged::kType,
                                 handler(&Implementation::handleFileLengthChanged));
  masterClient_.setPacketHandler(
      matocl::fileUnlocked::kType,
      [this](const NetworkPacket& packet, const std::string&) {
        wholeFileLocks_.handleFileUnlocked(packet);
      });
  addReport([this](LyrVersion) { return wholeFileLocks_.fileLocksHeldReport(); },
            config.locksHeldInterval, kLockReportMinVersion);
  masterClient_.setPacketHandler(
      matocl::rangeLocksChanged::kType,
      [this](const NetworkPacket& packet, const std::string&) {
        rangeLocks_.handleRangeLocksChanged(packet);
      });
  addReport([this](LyrVersion) { return rangeLocks_.rangeLocksHeldReport(); },
            config.locksHeldInterval, kLockReportMinVersion);
  addRoutine(SessionRoutineKind::kPreRegister,
             [this] { wholeFileLocks_.dropBsdLocksBeforeNewSession(); });
  addRoutine(SessionRoutineKind::kPostReconnect,
             [this] { wholeFileLocks_.recheckBsdLocksAfterReconnect(); });
  addReport([this](LyrVersion version) { return periodicReservedInodes(version); },
            config.closedFilesInterval, LyrVersion{});
  // Registered without addRoutine because it needs both arguments: the report is built for the
  // master's version and written straight to the socket that is passed in.
  auto reportOpenInodes = masterClient_.addSessionRoutine(
      SessionRoutineKind::kPostRegister, [this](Socket& socket, LyrVersion version) {
        PacketWriter(socket).sendPacket(makeReservedInodesPacket(version),
                                        kReservedInodesSendTimeoutUs);
      });
  reportOpenInodes.arm();
  sessionRoutineGuards_.push_back(std::move(reportOpenInodes));
  masterClient_.setPacketHandler(
      matocl::mandatoryLocksChanged::kType,
      [this](const NetworkPacket& packet, const std::string& masterUuid) {
        handleMandatoryLocksChanged(packet, masterUuid);
      });
  masterClient_.setPacketHandler(matocl::reservedInodesErrors::kType,
                                 handler(&Implementation::handleReservedInodesErrors));
  addRoutine(SessionRoutineKind::kPreRegister,
             [this] { rangeLocks_.dropRangeLocksBeforeNewSession(); });
  addRoutine(SessionRoutineKind::kPostReconnect,
             [this] { rangeLocks_.recheckRangeLocksAfterReconnect(); });
  addRoutine(SessionRoutineKind::kPreRegister, [this] { mandatoryLocks_.forgetAnnouncedLocks(); });
  replayLog_.addStartHook([this] { writeOpenRecords(); });
}

// The body first gives back write handles while the services are still whole, then detaches the
// master connection's hooks, then ends the maintenance thread and the acknowledge service. After
// that the members go in reverse order of declaration.
DataService::Implementation::~Implementation() {
  {
    MutexLock lock(descriptorsMutex());
    for (auto& [descriptor, data] : descriptorTable_.descriptors()) {
      if (data.inodeWriteStateHandle_ == nullptr) {
        continue;
      }
      try {
        // The field is cleared before the call, so a release that throws leaves no stale handle in
        // the record. The catch sits inside the loop so that one failure does not keep the other
        // handles from being released, and because an exception leaving a destructor would end the
        // process.
        writeCache_.releaseWriteHandle(std::exchange(data.inodeWriteStateHandle_, nullptr));
      } catch (...) {
        LYR_LOG_INFO << "Exception while releasing handle " << descriptor << " to " << data.path_
                     << ": " << exceptionMessage(std::current_exception());
      }
    }
  }
  // The installed handlers hold `this`. Handlers that do nothing take their place, so a packet
  // pushed later is swallowed without reaching the service.
  for (uint32_t type : kHandledPacketTypes) {
    masterClient_.setPacketHandler(type, [](const NetworkPacket&, const std::string&) {});
  }
  periodicPacketGuards_.clear();
  sessionRoutineGuards_.clear();
  maintenanceThread_.reset();
  acknowledgeService_.reset();
}

// ---- shared steps ----

void DataService::Implementation::checkFileRange(uint64_t offset, uint64_t size) {
  if (offset > kMaxFileRange || size > kMaxFileRange) {
    throw LyrError(LyrStatus::kFileTooLarge);
  }
}

void DataService::Implementation::dropReaderData(uint32_t inode, uint64_t offset, uint64_t size) {
  // The readers are told outside the mutex: one may wait for its own running work, which must
  // not hold up every other file. The caller's key keeps the inode's descriptors open meanwhile.
  for (const auto& reader : descriptorTable_.readersOf(inode)) {
    // The pair (0, UINT64_MAX) is matched exactly and stands for the whole file; exchangeData
    // passes it. Other pairs are handed on as plain ranges.
    if (offset == 0 && size == UINT64_MAX) {
      reader->dropAll();
    } else {
      reader->dropRange(offset, size);
    }
  }
}

// An inode without a record also gives false, so true means that this very call erased it.
// Pointers to the record are invalid from then on, and closing the inode at the master is left to
// the caller.
bool DataService::Implementation::eraseInodeIfUnused(uint32_t inode) {
  InodeData* inodeData = descriptorTable_.findInode(inode);
  if (inodeData != nullptr && inodeData->openDescriptors_.empty() &&
      !writeCache_.isInodeInUse(inode)) {
    descriptorTable_.inodes().erase(inode);
    return true;
  }
  return false;
}

// ---- maintenance ----

void DataService::Implementation::periodicMaintenance() {
  chunkserverConnectionPool().closeExpired();
  // Unused inodes are handled in two passes. Closing one needs its key, which comes before
  // descriptorsMutex_ in the lock order, and a master request, which must not run under that
  // mutex. So the candidates are gathered under the mutex and dealt with after it is released.
  std::vector<uint32_t> unused;
  {
    MutexLock lock(descriptorsMutex());
    for (auto& [descriptor, data] : descriptorTable_.descriptors()) {
      data.fileReader_->tick();
      // erase() is both the test and the removal, so an inode is announced once per tick: if inode
      // 7 is open through two descriptors, the first one met reports it with its path and the
      // second finds nothing. The notifier runs with descriptorsMutex_ held and must not call back
      // into operations that take it.
      if (fileChangeNotifier_ && changedInodes_.erase(data.inode_) > 0) {
        fileChangeNotifier_(data.path_, data.inode_);
      }
    }
    // Changes of inodes that have no open descriptor, or that came while no notifier was set, are
    // discarded here and not kept for a later tick.
    changedInodes_.clear();
    for (const auto& [inode, inodeData] : descriptorTable_.inodes()) {
      if (inodeData.openDescriptors_.empty() && !writeCache_.isInodeInUse(inode)) {
        unused.push_back(inode);
      }
    }
  }
  for (uint32_t inode : unused) {
    KeyLock key(mutexPool_, inode);
    try {
      {
        MutexLock lock(descriptorsMutex());
        // The check is repeated because the inode may have been reopened, written or erased
        // between the two passes.
        InodeData* inodeData = descriptorTable_.findInode(inode);
        if (inodeData == nullptr || !inodeData->openDescriptors_.empty() ||
            writeCache_.isInodeInUse(inode)) {
          continue;
        }
        // The record goes before the master is told, and the key is held across both steps. Opens
        // of the inode wait for that key, so a new open cannot slip in between and have its master
        // open undone by this close. If the close fails, the record is already gone and the next
        // tick does not try again.
        descriptorTable_.inodes().erase(inode);
      }
      masterClient_.close(inode);
    } catch (...) {
      LYR_LOG_WARNING << "Error closing inode #" << inode << ": "
                      << exceptionMessage(std::current_exception());
    }
  }
  if (qosCleanupStopwatch_.elapsedS() >= kQosCleanupPeriodS) {
    qosService_.removeIdleLimiters();
    qosCleanupStopwatch_.reset();
  }
}

}  // namespace lyr
