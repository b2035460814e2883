// WriteCache::Implementation: the state behind WriteCache and its writeback workers. One lock,
// mutex_, guards every field here and every InodeWriteState; workersCv_ wakes idle workers,
// waitersCv_ wakes writers, waiting flushes and mtime waits (and is notified by the block-buffer
// pool, without mutex_, whenever a buffer comes back, so every wait on it is bounded to a short
// slice and re-checks its predicate).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "master/master_client.h"
#include "write/inode_write_state.h"
#include "write/write_cache.h"

namespace lyr {

class WriteCache::Implementation {
 public:
  // A writeback thread: visits the inodes, writes their data through chunk writers, retries,
  // declares losses, erases empty states. Every method is entered with mutex_ held.
  class WritebackWorker {
   public:
    explicit WritebackWorker(Implementation& cache);
    void join();

   private:
    void run();
    void processInode(InodeWriteState& state, std::unique_lock<std::mutex>& lock);
    void feedChunkWriter(InodeWriteState& state);
    LyrStatus writeInode(InodeWriteState& state, std::unique_lock<std::mutex>& lock);
    // Runs sessions of `writer` until it has nothing more to write for now.
    void runSession(InodeWriteState& state, ChunkWriter& writer,
                    std::unique_lock<std::mutex>& lock);
    // Runs `operation` (a chunk lock or unlock, given whether to keep the mtime) without the
    // lock, marked as a metadata operation of the inode; returns with the lock held.
    template <class F>
    auto underMetadataOperation(InodeWriteState& state, std::unique_lock<std::mutex>& lock,
                                F&& operation);
    void unlockLostChunk(InodeWriteState& state, std::unique_lock<std::mutex>& lock);
    void declareLoss(InodeWriteState& state);
    void cleanUp();

    Implementation& cache_;
    std::thread thread_;
  };

  Implementation(MasterClient& masterClient, Clock& clock);
  ~Implementation();

  void startWorkers(uint32_t count);
  void shutdown();

  WriteHandle* createWriteHandle(uint32_t inode, const std::string& path);
  void releaseWriteHandle(WriteHandle* handle);
  void write(WriteHandle* handle, uint64_t offset, uint64_t size, const uint8_t* data,
             const Deadline& deadline);
  bool flush(uint32_t inode, SyncMode mode);
  bool flush(WriteHandle* handle, SyncMode mode);
  void flushBeforeRead(uint32_t inode, uint64_t offset, uint64_t size);
  uint64_t flushForTruncate(uint32_t inode, uint64_t length);
  void restoreKnownFileLength(uint32_t inode, uint64_t length);
  bool readFromRecentWrites(uint32_t inode, uint64_t offset, uint64_t size, uint8_t* destination);
  std::vector<std::pair<uint32_t, uint64_t>> getFileLengthLowerBounds();
  bool isInodeInUse(uint32_t inode);
  void disableMtimeUpdatesOnWriteback(uint32_t inode);

 private:
  // All entered with mutex_ held.
  InodeWriteState* findState(uint32_t inode);
  InodeWriteState& stateOf(WriteHandle* handle);
  void storePiece(InodeWriteState& state, uint64_t offset, uint32_t piece, const uint8_t* data,
                  DataCacheBlock* prepared, uint64_t wholeWriteSize, const Deadline& deadline,
                  std::unique_lock<std::mutex>& lock);
  bool admits(const InodeWriteState& state, uint64_t wholeWriteSize) const;
  // Runs a flush; a waiting one reports the inode's loss when `reportInodeLoss`.
  bool flushLocked(InodeWriteState& state, SyncMode mode, bool reportInodeLoss,
                   std::unique_lock<std::mutex>& lock);
  // Waits on waitersCv_ for at most `remainingNs`, in slices.
  void waitForChange(std::unique_lock<std::mutex>& lock, int64_t remainingNs);
  std::string requestTimeoutText() const;

  MasterClient& masterClient_;
  Clock& clock_;
  std::mutex mutex_;  // the cache lock: guards everything below and every state
  std::condition_variable workersCv_;
  std::condition_variable waitersCv_;
  bool shutdown_ = false;
  std::map<uint32_t, InodeWriteState> inodeStates_;
  std::unordered_set<const WriteHandle*> liveHandles_;
  uint32_t flushModeCount_ = 0;  // inodes in flush mode
  std::vector<std::unique_ptr<WritebackWorker>> workers_;
};

}  // namespace lyr
