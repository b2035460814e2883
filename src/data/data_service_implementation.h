// DataService::Implementation: the state behind DataService, a thin orchestrator over its tables:
// the services that file data needs, the descriptor table (descriptors and one InodeData per
// inode open at the master), the whole-file, range and mandatory lock tables, the per-inode key
// table, and the hooks by which the master connection reaches the service (pushed-message
// handlers, session routines, periodic reports, the replay log's start hook). Its thread
// "DataService maintenance" ticks every 300 ms on the service's clock: readers tidy up, changed
// files are announced, unused inodes are closed at the master.
//
// Locks, in the order they may be taken:
//   1. an inode's key in mutexPool_: serialises the opens, releases, reads, writes, syncs and
//      truncations of one inode, granted in arrival order; two keys only through std::lock;
//   2. the descriptor table's descriptorsMutex_: guards descriptors_, inodes_ (every InodeData
//      field), nextDescriptor_, sharingUsed_, changedInodes_, fileChangeNotifier_ and the lock
//      tables' wait hooks; held for short steps, never across a master request (lock waiters
//      release it while they wait);
//   3. the write cache's lock, a reader's own mutex, a thread's mutex to trigger it (briefly).
// The replay log's mutex comes before descriptorsMutex_ (start hook only): no record is opened
// or finished while descriptorsMutex_ is held. The periodic report generators run on the master
// connection's dispatcher thread, which handles nothing else meanwhile: they only try 1 and 2
// and skip the round.
//
// Adding operations: one file per group; a public operation opens its replay record first,
// finds its descriptor with lookupDescriptor, keeps the lock order above and talks to the
// master with descriptorsMutex_ released (a ScopedUnlock); DataService wraps its failures.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/deadline.h"
#include "core/element_eraser_guard.h"
#include "core/mutex_pool.h"
#include "core/periodic_operation_thread.h"
#include "core/stopwatch.h"
#include "core/thread_annotations.h"
#include "data/data_service.h"
#include "data/descriptor_data.h"
#include "data/descriptor_table.h"
#include "data/inode_data.h"
#include "data/mandatory_lock_table.h"
#include "data/qos_service.h"
#include "data/range_lock_table.h"
#include "data/whole_file_lock_table.h"
#include "master/master_client.h"
#include "objectstore/object_storage_access.h"
#include "read/chunk_prefetch_service.h"
#include "read/stripe_prefetch_service.h"

namespace lyr {

class DataService::Implementation {
 public:
  static constexpr LyrVersion kSharingMinVersion{2, 12, 1};
  static constexpr LyrVersion kLockReportMinVersion = lyr::kLockReportMinVersion;

  Implementation(MasterClient& masterClient, ReplayLog& replayLog, LockSemantics lockSemantics,
                 DataServiceSeams seams);
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;
  ~Implementation();

  // ---- opening and closing (data_service_files.cpp) ----
  OpenResult open(uint32_t inode, const std::string& path, uint8_t mode, uint32_t accessMask,
                  uint32_t shareMode);
  void close(uint64_t descriptor);
  void release(uint64_t descriptor);

  // ---- reading and writing (data_service_io.cpp) ----
  uint64_t pread(uint64_t descriptor, uint64_t offset, uint64_t size, uint8_t* buffer);
  void pwrite(uint64_t descriptor, uint64_t offset, uint64_t size, const uint8_t* data);
  void exchangeData(const std::string& lhsPath, const std::string& rhsPath);
  bool fdatasync(uint64_t descriptor, SyncMode syncMode);
  void disableMtimeUpdatesOnWriteback(uint32_t inode);

  // ---- truncation (data_service_truncate.cpp) ----
  void ftruncate(uint64_t descriptor, uint64_t length);

  // ---- locks (data_service_lock_front.cpp): the lock tables' operations, the listings ----
  void lockFile(uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode);
  void lockFileRange(uint64_t descriptor, uint64_t owner, FileLockMode mode,
                     BlockingMode blockingMode, bool mandatory, uint64_t start, uint64_t end);
  std::optional<RangeLockConflict> canLockFileRange(uint64_t descriptor, uint64_t owner,
                                                    FileLockMode mode, uint64_t start,
                                                    uint64_t end);
  std::vector<LockListEntry> listLocks(const std::string& path) LYR_EXCLUDES(descriptorsMutex());
  void setLockWaitCallback(std::function<void()> callback);
  void setLockInterruptCheck(std::function<bool()> check);
  void unlockFile(uint64_t descriptor);
  void unlockFileRange(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end);
  std::vector<LockSpecialFileEntry> lockSpecialFileEntries() LYR_EXCLUDES(descriptorsMutex());

  // ---- file lengths, reports and listings (data_service_reports.cpp) ----
  std::vector<std::pair<uint32_t, uint64_t>> getFileLengthLowerBounds();
  void registerFileChangeNotifier(std::function<void(const std::string&, uint32_t)> notifier);
  std::vector<OpenFileEntry> openFilesSpecialFileEntries();
  std::vector<OpenFileListEntry> listOpenFiles(const std::string& path);
  // The open-inode report for a master of the given version.
  NetworkPacket makeReservedInodesPacket(LyrVersion masterVersion);

  MasterClient& masterClient() { return masterClient_; }
  QosService& qosService() { return qosService_; }

  // ---- shared steps ----
  // The descriptor's record; Exception "Bad file descriptor" when it is not open. The record
  // stays valid until the descriptor's release.
  DescriptorData& lookupDescriptor(uint64_t descriptor) {
    return descriptorTable_.lookupDescriptor(descriptor);
  }
  // LyrError 67 when offset or size is above 2^60 - 1.
  static void checkFileRange(uint64_t offset, uint64_t size);
  // Every reader of the inode forgets fetched data of [offset, offset + size), everything for
  // offset 0 and size all ones. The caller holds the inode's key, not descriptorsMutex_.
  void dropReaderData(uint32_t inode, uint64_t offset, uint64_t size)
      LYR_EXCLUDES(descriptorsMutex());

 private:
  class RemoteLockAcknowledgeService;

  // Marks the readers prepared for an inode stale when made and again when it goes, around a
  // change of the inode's data: a preparation that begins while the data change is under way
  // is stale too.
  class PreparedReadersStaleMark {
   public:
    PreparedReadersStaleMark(ChunkPrefetchService& service, uint32_t inode)
        : service_(service), inode_(inode) {
      service_.inodeModified(inode_);
    }
    PreparedReadersStaleMark(const PreparedReadersStaleMark&) = delete;
    PreparedReadersStaleMark& operator=(const PreparedReadersStaleMark&) = delete;
    ~PreparedReadersStaleMark() { service_.inodeModified(inode_); }

   private:
    ChunkPrefetchService& service_;
    const uint32_t inode_;
  };

  Mutex& descriptorsMutex() LYR_RETURN_CAPABILITY(descriptorTable_.mutex()) {
    return descriptorTable_.mutex();
  }

  void registerWithMaster();
  void periodicMaintenance() LYR_EXCLUDES(descriptorsMutex());
  // Erases the record of an inode that neither a descriptor nor buffered data use, and says
  // whether it did; tells the master nothing.
  bool eraseInodeIfUnused(uint32_t inode) LYR_REQUIRES(descriptorsMutex());
  // A release's end of the descriptor's locks: every kind goes whatever became of the others
  // (a master that refuses the whole-file unlock must not leave the ranges behind); the first
  // failure is thrown.
  void releaseAllLocks(uint32_t inode, uint64_t descriptor) LYR_EXCLUDES(descriptorsMutex());

  // open and release
  OpenFileInfo openAtMaster(uint32_t inode, const std::string& path, uint8_t mode,
                            SharingWords sharing, const Deadline& deadline);
  // Takes back the master's open of an inode whose open failed afterwards and left no record;
  // a failure is only logged.
  void closeAfterFailedOpen(uint32_t inode, const std::string& path)
      LYR_EXCLUDES(descriptorsMutex());
  std::shared_ptr<FileReader> chooseReader(uint32_t inode, const std::string& path, uint8_t mode,
                                           const FileAttributes& attributes);
  std::exception_ptr releaseWriteHandle(DescriptorData& data);
  // pread
  uint64_t readWithRetries(DescriptorData& data, uint64_t offset, uint64_t size, uint8_t* buffer,
                           const Deadline& deadline);
  // Waits for the bandwidth of moving `size` bytes of the descriptor's file; Exception
  // "failed while waiting for IO assignment for <what> file <path>" when none is granted.
  void acquireBandwidth(const DescriptorData& data, uint64_t size, const Deadline& deadline,
                        const char* what);

  // truncation, with the inode's key held: the master's truncation (retried until `deadline`),
  // the zeros written over the cut stripe's tail under the truncation's lock id, the finish
  TruncateInfo truncateAtMaster(const DescriptorData& data, uint64_t length,
                                const Deadline& deadline);
  void prepareDataForTruncation(uint32_t inode, const TruncateInfo& truncation, uint64_t length,
                                const Deadline& deadline);
  void finishTruncation(const DescriptorData& data, uint64_t length, uint32_t lockId,
                        const Deadline& deadline);

  // pushed messages, reports and routines
  void handleFileLengthChanged(const NetworkPacket& packet) LYR_EXCLUDES(descriptorsMutex());
  NetworkPacket makeReservedInodesPacketLocked(LyrVersion masterVersion)
      LYR_REQUIRES(descriptorsMutex());
  std::optional<std::unique_ptr<NetworkPacket>> periodicReservedInodes(LyrVersion version)
      LYR_EXCLUDES(descriptorsMutex());
  void writeOpenRecords() LYR_EXCLUDES(descriptorsMutex());  // the replay log's start hook
  void handleMandatoryLocksChanged(const NetworkPacket& packet, const std::string& masterUuid);
  void handleReservedInodesErrors(const NetworkPacket& packet) LYR_EXCLUDES(descriptorsMutex());

  // Constant after construction.
  MasterClient& masterClient_;
  Clock& clock_;
  const DataServiceSeams::ReaderFactory readerFactory_;
  const DataServiceSeams::WriteHandleHook beforeWriteHandle_;
  // Credentials of object storage links, for the readers of files linked to objects.
  ObjectStorageAccess objectStorageAccess_;
  // Builds the readers of files linked to objects, at open and for the chunk prefetch service.
  const ObjectStoreReaderFactory objectStoreReaderFactory_;

  StripePrefetchService stripePrefetchService_;
  WriteCache writeCache_;
  QosService qosService_;
  Stopwatch qosCleanupStopwatch_;  // idle bandwidth limiters are dropped every 30 s
  ChunkPrefetchService chunkPrefetchService_;

  DescriptorTable descriptorTable_;
  // Once an open carried sharing words other than (0, 7).
  bool sharingUsed_ LYR_GUARDED_BY(descriptorsMutex()) = false;
  MutexPool mutexPool_;
  std::function<void(const std::string&, uint32_t)> fileChangeNotifier_
      LYR_GUARDED_BY(descriptorsMutex());
  // Length changes reported since the last tick.
  std::set<uint32_t> changedInodes_ LYR_GUARDED_BY(descriptorsMutex());
  ReplayLog& replayLog_;
  const LockSemantics lockSemantics_;
  WholeFileLockTable wholeFileLocks_;
  RangeLockTable rangeLocks_;
  MandatoryLockTable mandatoryLocks_;
  std::vector<ElementEraserGuard<MasterConnection::PeriodicPacketList>> periodicPacketGuards_;
  std::vector<ElementEraserGuard<MasterConnection::RoutineList>> sessionRoutineGuards_;
  // Started last in the constructor, stopped first in the destructor.
  std::unique_ptr<RemoteLockAcknowledgeService> acknowledgeService_;
  std::optional<PeriodicOperationThread> maintenanceThread_;
};

}  // namespace lyr
