// DataService: the client's single entry for open files and their data. It opens and closes
// files at the master, hands out descriptors (u64 numbers from 1, never reused), reads through
// each descriptor's own file reader, writes through the write cache, syncs, keeps whole-file and
// byte-range locks in agreement with the master, and lists open files and locks for the control
// files and the master proxy.
// Thread-safe: FUSE workers, master-proxy workers and control files call it concurrently; a
// descriptor must not be released while another call on it runs (the FUSE layer guarantees it).
// Failures: a status from a server (LyrError) passes unchanged; any Exception is wrapped as
// DataServiceException "DataService::<operation>(<arguments>) failed" with the cause kept.
// Calling an operation after shutdown() is a fatal assertion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "data/bsd_lock.h"
#include "data/data_service_seams.h"
#include "data/lock_time.h"
#include "data/range_lock_conflict.h"
#include "protocol/lock_messages.h"
#include "protocol/lock_types.h"
#include "read/file_reader.h"
#include "write/write_cache.h"

namespace lyr {

class MasterClient;
class SpecialFile;
class ReplayLog;

LYR_DEFINE_EXCEPTION(DataServiceException, Exception);
// A lock wait ended because its caller was interrupted (status 41, as a time-out): the request
// is withdrawn and nothing was granted.
LYR_DEFINE_EXCEPTION(LockWaitInterrupted, LyrError);

// What open returns: the file's inode, the new descriptor, and whether the kernel may keep the
// file's cached pages (bit 0x4000 of the mode word the master sent).
struct OpenResult {
  uint32_t inode = 0;
  uint64_t descriptor = 0;
  bool keepCache = false;
};

// One row of the open-files listing: a descriptor this client holds open and its reader's state.
struct OpenFileEntry {
  uint64_t descriptor = 0;
  uint32_t inode = 0;
  std::string path;
  std::string storageNodeGroup;
  uint8_t mode = 0;
  FileReader::Status status;
  uint32_t uid = 0;  // who opened it
};

// One row of the locks listing: a lock or lock request of this client. A whole-file lock has
// start and end 0.
struct LockSpecialFileEntry {
  uint32_t inode = 0;
  std::string path;  // of the descriptor that placed it
  FileLockMode mode = FileLockMode::kExclusive;
  uint64_t start = 0;
  uint64_t end = 0;
  int64_t pid = 0;
  LockStatus status = LockStatus::kPending;
  LockTime requestedTime;
  LockTime acquiredTime;  // zero while pending
  uint32_t uid = 0;       // who opened the descriptor that placed it
};

// One lock of the lock listing for local tools: the master's records, with this client's own
// locks told apart by process. A whole-file lock has start and end 0.
struct LockListEntry {
  uint32_t inode = 0;
  std::string path;
  uint32_t sessionId = 0;
  int64_t pid = 0;  // 0 for other clients' locks
  LockedRange range;

  bool operator==(const LockListEntry&) const = default;
};

class DataService {
 public:
  class Implementation;

  // Builds the services file data needs and registers with the master client.
  DataService(MasterClient& masterClient, ReplayLog& replayLog, LockSemantics lockSemantics,
              DataServiceSeams seams = {});
  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;
  ~DataService();

  OpenResult open(uint32_t inode, const std::string& path, uint8_t mode, uint32_t accessMask,
                  uint32_t shareMode);
  // Withdraws the descriptor's sharing words; release() then forgets the descriptor, dropping
  // its locks and handing its buffered data to writeback.
  void close(uint64_t descriptor);
  void release(uint64_t descriptor);

  // Bytes read into `buffer` (room for `size` bytes); fewer at the end of the file.
  uint64_t pread(uint64_t descriptor, uint64_t offset, uint64_t size, uint8_t* buffer);
  void pwrite(uint64_t descriptor, uint64_t offset, uint64_t size, const uint8_t* data);
  // The inode the descriptor has open.
  uint32_t inodeOf(uint64_t descriptor);
  // Swaps the contents of two files at the master after flushing both.
  void exchangeData(const std::string& lhsPath, const std::string& rhsPath);
  // Whether buffered data of the file remains; kBackground only hands it to writeback.
  bool fdatasync(uint64_t descriptor, SyncMode syncMode);
  // Later writebacks of the inode keep its modification time (until its next write).
  void disableMtimeUpdatesOnWriteback(uint32_t inode);
  // Cuts or extends the file to `length`, waiting behind the file's other reads, writes and
  // truncations; LyrError 67 past the largest file or chunk index.
  void ftruncate(uint64_t descriptor, uint64_t length);

  // Whole-file (flock) and byte-range (fcntl) locks, waiting (kBlocking) up to the file-lock
  // time-out (status 41) or failing at once with status 61. A second whole-file request of a
  // descriptor whose first one waits fails with status 1; a request whose descriptor is
  // released while it waits fails with status 64. Ranges are [start, end); an empty or
  // inverted range fails with status 6.
  void lockFile(uint64_t descriptor, FileLockMode mode, BlockingMode blockingMode);
  void lockFileRange(uint64_t descriptor, uint64_t owner, FileLockMode mode,
                     BlockingMode blockingMode, bool mandatory, uint64_t start, uint64_t end);
  // The lock that would keep the owner from locking the range (F_GETLK), or none; the owner's
  // own locks never do.
  std::optional<RangeLockConflict> canLockFileRange(uint64_t descriptor, uint64_t owner,
                                                    FileLockMode mode, uint64_t start,
                                                    uint64_t end);
  // The locks on the file at `path`, this client's own with their processes.
  std::vector<LockListEntry> listLocks(const std::string& path);
  // Installs the function each waiting lock request calls once per request time-out.
  void setLockWaitCallback(std::function<void()> callback);
  // Installs the function a waiting lock request asks, on its own thread at least every 100 ms,
  // whether its caller was interrupted; the wait then fails with LockWaitInterrupted.
  void setLockInterruptCheck(std::function<bool()> check);
  // Unlocking; a pending whole-file request cannot be unlocked (status 1).
  void unlockFile(uint64_t descriptor);
  void unlockFileRange(uint64_t descriptor, uint64_t owner, uint64_t start, uint64_t end);
  // Rows of the locks listing, by inode.
  std::vector<LockSpecialFileEntry> lockSpecialFileEntries();

  // (inode, end of the furthest buffered write) for files whose buffered data extend them.
  std::vector<std::pair<uint32_t, uint64_t>> getFileLengthLowerBounds();
  // Installs (replacing) the function told, on the maintenance thread with the service's mutex
  // held, the path and inode of each open file whose length the master reported changed. It
  // must not call the data service.
  void registerFileChangeNotifier(std::function<void(const std::string&, uint32_t)> notifier);

  // Rows of the open-files listing, by descriptor. Not wrapped.
  std::vector<OpenFileEntry> openFilesSpecialFileEntries();
  // The master's list of the clients holding the file open.
  std::vector<OpenFileListEntry> listOpenFiles(const std::string& path);

  // The chunk-size bits received at session start. Not wrapped.
  uint8_t getChunkSizeBits();
  // A new control file listing the bandwidth limits of the service; it must go before the
  // service does. Not wrapped.
  std::unique_ptr<SpecialFile> createQosSpecialFile();

  // Destroys the implementation now (threads joined, buffered data written out).
  void shutdown();

 private:
  Implementation& implementation();
  // Runs `operation`; an Exception becomes DataServiceException with `failureText()` and the
  // cause.
  template <typename Operation, typename Text>
  auto wrapped(Text failureText, Operation operation) -> decltype(operation());

  std::unique_ptr<Implementation> pimpl_;
};

}  // namespace lyr
