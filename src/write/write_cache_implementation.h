// WriteCache::Implementation: the state behind WriteCache and its writeback workers. One lock,
// mutex_, guards every field here and every InodeWriteState (clang's lock analysis checks it);
// workersCv_ wakes idle workers, waitersCv_ wakes writers, waiting flushes and mtime waits (and
// is notified by the block-buffer pool, without mutex_, whenever a buffer comes back, so every
// wait on it is bounded to a short slice and re-checks its predicate). Timed waits run on the
// cache's clock (a writer's own deadline's clock for a writer).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/block_buffer_pool.h"
#include "core/clock.h"
#include "core/thread_annotations.h"
#include "master/master_client.h"
#include "write/inode_write_state.h"
#include "write/write_cache.h"
#include "write/write_cache_mutex.h"

namespace lyr {

class WriteCache::Implementation {
 public:
  // A writeback thread: visits the inodes, writes their data through chunk writers, retries,
  // declares losses, erases empty states. Its methods below run() hold the cache lock on entry
  // and return, and release it (for a scope) only around requests to the master and the chunk
  // servers; a visited state cannot disappear meanwhile (its writeback runs).
  class WritebackWorker {
   public:
    explicit WritebackWorker(Implementation& cache);
    void join();

   private:
    void run() LYR_EXCLUDES(cache_.mutex_);
    void processInode(InodeWriteState& state) LYR_REQUIRES(state.mutex());
    void feedChunkWriter(InodeWriteState& state) LYR_REQUIRES(state.mutex());
    LyrStatus writeInode(InodeWriteState& state) LYR_REQUIRES(state.mutex());
    // Runs sessions of `writer` until it has nothing more to write for now.
    void runSession(InodeWriteState& state, ChunkWriter& writer) LYR_REQUIRES(state.mutex());
    // Runs `operation` (a chunk lock or unlock, given whether to keep the mtime) without the
    // lock, marked as a metadata operation of the inode.
    template <class F>
    auto underMetadataOperation(InodeWriteState& state, F&& operation)
        LYR_REQUIRES(state.mutex());
    void unlockLostChunk(InodeWriteState& state) LYR_REQUIRES(state.mutex());
    void declareLoss(InodeWriteState& state) LYR_REQUIRES(state.mutex());
    void cleanUp() LYR_REQUIRES(cache_.mutex_);

    Implementation& cache_;
    std::thread thread_;
  };

  Implementation(MasterClient& masterClient, Clock& clock);
  ~Implementation();

  void startWorkers(uint32_t count) LYR_EXCLUDES(mutex_);
  void shutdown() LYR_EXCLUDES(mutex_);

  WriteHandle* createWriteHandle(uint32_t inode, const std::string& path) LYR_EXCLUDES(mutex_);
  void releaseWriteHandle(WriteHandle* handle) LYR_EXCLUDES(mutex_);
  void write(WriteHandle* handle, uint64_t offset, uint64_t size, const uint8_t* data,
             const Deadline& deadline) LYR_EXCLUDES(mutex_);
  bool flush(uint32_t inode, SyncMode mode) LYR_EXCLUDES(mutex_);
  bool flush(WriteHandle* handle, SyncMode mode) LYR_EXCLUDES(mutex_);
  void flushBeforeRead(uint32_t inode, uint64_t offset, uint64_t size) LYR_EXCLUDES(mutex_);
  uint64_t flushForTruncate(uint32_t inode, uint64_t length) LYR_EXCLUDES(mutex_);
  void restoreKnownFileLength(uint32_t inode, uint64_t length) LYR_EXCLUDES(mutex_);
  bool readFromRecentWrites(uint32_t inode, uint64_t offset, uint64_t size, uint8_t* destination)
      LYR_EXCLUDES(mutex_);
  std::vector<std::pair<uint32_t, uint64_t>> getFileLengthLowerBounds() LYR_EXCLUDES(mutex_);
  bool isInodeInUse(uint32_t inode) LYR_EXCLUDES(mutex_);
  void disableMtimeUpdatesOnWriteback(uint32_t inode) LYR_EXCLUDES(mutex_);

  // The cache lock, for the lock orders that the cache's users declare.
  WriteCacheMutex& mutex() LYR_RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  // The analysis cannot see that a state's lock is the lock of the cache that holds it: holding
  // mutex_, this tells it so for `state` (and checks it).
  void lockedWith(const InodeWriteState& state) const LYR_REQUIRES(mutex_)
      LYR_ASSERT_CAPABILITY(state.mutex());
  InodeWriteState* findState(uint32_t inode) LYR_REQUIRES(mutex_);
  InodeWriteState& stateOf(WriteHandle* handle) LYR_REQUIRES(mutex_);
  void storePiece(InodeWriteState& state, uint64_t offset, uint32_t piece, const uint8_t* data,
                  DataCacheBlock* prepared, uint64_t wholeWriteSize, const Deadline& deadline,
                  WriteCacheLock& lock) LYR_REQUIRES(mutex_, state.mutex());
  bool admits(const InodeWriteState& state, uint64_t wholeWriteSize) const
      LYR_REQUIRES(mutex_, state.mutex());
  // Runs a flush; a waiting one reports the inode's loss when `reportInodeLoss`.
  bool flushLocked(InodeWriteState& state, SyncMode mode, bool reportInodeLoss,
                   WriteCacheLock& lock) LYR_REQUIRES(mutex_, state.mutex());
  // Waits on waitersCv_ until `untilNs` on `clock`, at most a short slice (see the file's
  // opening comment).
  void waitForChange(WriteCacheLock& lock, Clock& clock, int64_t untilNs) LYR_REQUIRES(mutex_);
  std::string requestTimeoutText() const;

  MasterClient& masterClient_;
  Clock& clock_;
  // The cache lock. Lock order: this, then the block-buffer pool's mutex, then a chunk writer's
  // mutex. Guards everything below but the workers, and every state and handle.
  WriteCacheMutex mutex_ LYR_ACQUIRED_BEFORE(std::declval<BlockBufferPool&>().mutex());
  std::condition_variable workersCv_;
  std::condition_variable waitersCv_;
  bool shutdown_ LYR_GUARDED_BY(mutex_) = false;
  std::map<uint32_t, InodeWriteState> inodeStates_ LYR_GUARDED_BY(mutex_);
  std::unordered_set<const WriteHandle*> liveHandles_ LYR_GUARDED_BY(mutex_);
  uint32_t flushModeCount_ LYR_GUARDED_BY(mutex_) = 0;  // inodes in flush mode
  // Filled by startWorkers, emptied by shutdown (both on the owner's thread).
  std::vector<std::unique_ptr<WritebackWorker>> workers_;
};

}  // namespace lyr
