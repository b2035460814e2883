// InodeWriteState: what the write cache holds for one inode (its buffered blocks, sorted by chunk
// and block index with repeated indexes in write order; its chunk writer; its recent writes; its
// write handles) and the state machine of its writeback, kept in private fields and changed only
// by the named transitions below. Every transition wakes the waiters (writers, waiting flushes,
// mtime waits) and, when the inode newly needs a visit, one idle writeback worker: no caller
// changes a flag without the wake-up. The one exception, a piece added to a lone held block,
// needs no visit before the timed wait of an idle worker comes round.
// Thread-safety: every method but inode(), path() and mutex() requires the write cache's lock
// (WriteCache::Implementation::mutex_, handed in as `mutex`), which guards every field; the two
// condition variables are the cache's. Its address is stable while it is in the cache's map;
// handles point to it. Broken invariants are fatal assertions; nothing here throws.
//
// The state of an inode, besides its data:
//   writeback   idle | running (a worker owns the inode, and may release the lock)
//               | running + chunk lock or unlock (the master request runs without the lock)
//   retries     none | window open (write-retry-timeout) | window open + paused (1 s)
//   loss        none | lost(status), until a waiting flush takes it
//   flush mode  off | on (a background flush was asked for, or waiting flushes > 0); an inode
//               in flush mode holds one of the cache's flush-mode tokens
//   allowance   flowing (shrinks towards the soft limit) | stalled (the whole cache's limit)
//   mtime       moves with the writeback | kept (until the next write)
//   references  handles + pins; waiting writers
//   attention   set by every transition (but a piece added to a lone held block); cleared by
//               the worker that visits the inode
//
// Transitions (event → new state). Every one but takeAttention wakes the waiters, and one
// worker when attention was not yet set and no writeback runs.
//   openHandle / closeHandle       references ±1 (closeHandle drops the handle's own loss)
//   pin / unpin                    references ±1 (an mtime wait keeps the state alive)
//   dropReferences                 references 0 (shutdown: the worker may write out and erase)
//   startWaitingForRoom / stop…    waiting writers ±1 (a writer no longer holds back a block)
//   bufferPiece                    blocks +piece; allowance spent; mtime moves again; hold
//                                  timer restarted when the piece went to the front block;
//                                  wakes no worker while it only adds to a lone held block
//   requestFlush                   flush mode on (background), when data is held
//   beginWaitingFlush / end…       waiting flushes ±1, flush mode follows
//   takeLoss                       lost → none, retry window closed
//   keepMtime                      mtime kept
//   takeAttention                  attention cleared (the worker's visit begins)
//   startWriteback                 idle → running
//   beginMetadataOperation / end…  running ⇄ running + chunk lock or unlock
//   takeFrontBlock                 the front block goes to the chunk writer; hold timer restarted
//   attachChunkWriter              the inode gets its chunk writer
//   chunkUnlocked                  the chunk writer goes; the known length grows to its end
//   dropChunkWriter                the chunk writer goes (after a loss)
//   markStalled / markFlowing      flowing ⇄ stalled
//   writebackDone(ok)              running → idle; retries none; a background flush ends when
//                                  no data is left
//   writebackDone(failure)         running → idle; retries none → window open; window open →
//                                  paused; window expired → markLost
//   writebackAborted               running → idle (an unexpected failure; visited again)
//   markLost(status)               running → idle; loss lost(status), also for every open
//                                  handle; flush request, retries and recent writes dropped
//   discardLostData                blocks dropped (lost, no chunk writer left)
// Who waits on what: writers (waitersCv) for room, for no loss and for the flush mode to end;
// waiting flushes (waitersCv) for no data and idle writeback; mtime waits (waitersCv) for the
// chunk lock or unlock to end; idle workers (workersCv) for attention with idle writeback, a
// retry pause's or the hold timer's end (on the cache's clock); the cache's clean-up erases a
// state not in use (no data, no references, no waiting flush, idle writeback).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/data_cache_block.h"
#include "core/deadline.h"
#include "core/lyr_status.h"
#include "core/stats_countable.h"
#include "write/chunk_writer.h"
#include "write/recent_writes_cache.h"
#include "write/write_cache.h"
#include "write/write_cache_mutex.h"

namespace lyr {

class InodeWriteState;

// Guarded, like its state, by the cache lock.
class WriteCache::WriteHandle {
 public:
  explicit WriteHandle(InodeWriteState& state) : state(state) {}

  InodeWriteState& state;
  LyrStatus unreportedLoss = LyrStatus::kOk;  // a loss while this handle was open
};

class InodeWriteState : public StatsCountable<InodeWriteState> {
 public:
  static constexpr const char* kTypeName = "InodeWriteState";

  // `mutex`: the cache lock. `flushModeCount`: the cache's count of inodes in flush mode.
  // `clock` times the hold of a lone small block, the retries and the recent writes.
  InodeWriteState(uint32_t inode, std::string path, WriteCacheMutex& mutex,
                  std::condition_variable& waitersCv, std::condition_variable& workersCv,
                  uint32_t& flushModeCount, Clock& clock);
  InodeWriteState(const InodeWriteState&) = delete;
  InodeWriteState& operator=(const InodeWriteState&) = delete;
  ~InodeWriteState();

  // The cache lock, which guards this state.
  WriteCacheMutex& mutex() const LYR_RETURN_CAPABILITY(mutex_) { return mutex_; }

  // ---- what it is ----
  uint32_t inode() const { return inode_; }
  const std::string& path() const { return path_; }
  bool holdsData() const LYR_REQUIRES(mutex_) {
    return !blocksBuffered_.empty() || chunkWriter_ != nullptr;
  }
  bool inFlushMode() const LYR_REQUIRES(mutex_) { return flushWaiters_ > 0 || flushRequested_; }
  bool writebackInProgress() const LYR_REQUIRES(mutex_) { return writebackInProgress_; }
  bool metadataOperationInProgress() const LYR_REQUIRES(mutex_) {
    return isMetadataOperationInProgress_;
  }
  // Waits for a worker: attention set and no writeback running.
  bool awaitsWorker() const LYR_REQUIRES(mutex_) {
    return needsAttention_ && !writebackInProgress_;
  }
  // Data, references, a waiting flush or a running writeback: not to be erased.
  bool inUse() const LYR_REQUIRES(mutex_) {
    return holdsData() || referenceCounter_ > 0 || flushWaiters_ > 0 || writebackInProgress_;
  }
  LyrStatus lostStatus() const LYR_REQUIRES(mutex_) { return dataLostStatus_; }
  bool retryPaused() const LYR_REQUIRES(mutex_) {
    return retryPause_.has_value() && !retryPause_->expired();
  }
  // Blocks buffered and blocks the chunk writer has not written yet.
  uint64_t blocksInUse() const LYR_REQUIRES(mutex_);
  // Whether the inode's own allowance lets a write of `wholeWriteSize` bytes in.
  bool hasRoomFor(uint64_t wholeWriteSize) const LYR_REQUIRES(mutex_);
  // The front block is held back for more data: a lone small block the last write went to,
  // while a handle is open, no flush is asked for and the hold timer runs.
  bool holdsFrontBlock() const LYR_REQUIRES(mutex_);
  // No more data is expected soon: a flush is asked for or waits, or no handle is open.
  bool expectsNoMoreData() const LYR_REQUIRES(mutex_) {
    return inFlushMode() || referenceCounter_ == 0;
  }
  const std::list<DataCacheBlock>& bufferedBlocks() const LYR_REQUIRES(mutex_) {
    return blocksBuffered_;
  }
  const DataCacheBlock& frontBlock() const LYR_REQUIRES(mutex_);
  const std::shared_ptr<ChunkWriter>& chunkWriter() const LYR_REQUIRES(mutex_) {
    return chunkWriter_;
  }
  const std::list<WriteCache::WriteHandle>& handles() const LYR_REQUIRES(mutex_) {
    return handles_;
  }
  uint64_t maxBufferedEnd() const LYR_REQUIRES(mutex_) { return maxBufferedEnd_; }
  uint64_t knownFileLength() const LYR_REQUIRES(mutex_) { return knownFileLength_; }

  // ---- transitions (see the table above); each wakes the waiters ----
  WriteCache::WriteHandle& openHandle() LYR_REQUIRES(mutex_);
  void closeHandle(const WriteCache::WriteHandle* handle) LYR_REQUIRES(mutex_);
  void pin() LYR_REQUIRES(mutex_) { addReference(1); }
  void unpin() LYR_REQUIRES(mutex_) { addReference(-1); }
  void dropReferences() LYR_REQUIRES(mutex_);
  void startWaitingForRoom() LYR_REQUIRES(mutex_);
  void stopWaitingForRoom() LYR_REQUIRES(mutex_);
  // Stores `size` bytes of `data` at `offsetInBlock` of the block (chunkIndex, blockIndex), or
  // moves in `prepared` (holding the whole piece already, copied or borrowed where it was
  // received) when the block is new; `end` is the file offset after the piece.
  void bufferPiece(uint32_t chunkIndex, uint32_t blockIndex, uint32_t offsetInBlock,
                   uint32_t size, const uint8_t* data, DataCacheBlock* prepared, uint64_t end)
      LYR_REQUIRES(mutex_);
  // Nothing when no data is held or a flush is asked for already.
  void requestFlush() LYR_REQUIRES(mutex_);
  void beginWaitingFlush() LYR_REQUIRES(mutex_);
  void endWaitingFlush() LYR_REQUIRES(mutex_);
  // Returns the loss (kOk when none) and forgets it.
  LyrStatus takeLoss() LYR_REQUIRES(mutex_);
  void keepMtime() LYR_REQUIRES(mutex_);
  void takeAttention() LYR_REQUIRES(mutex_) { needsAttention_ = false; }
  void startWriteback() LYR_REQUIRES(mutex_);
  // Marks a chunk lock or unlock as running; returns whether it must keep the mtime.
  bool beginMetadataOperation() LYR_REQUIRES(mutex_);
  void endMetadataOperation() LYR_REQUIRES(mutex_);
  DataCacheBlock takeFrontBlock() LYR_REQUIRES(mutex_);
  void attachChunkWriter(std::shared_ptr<ChunkWriter> writer) LYR_REQUIRES(mutex_);
  void chunkUnlocked(uint64_t chunkEnd) LYR_REQUIRES(mutex_);
  void dropChunkWriter() LYR_REQUIRES(mutex_);
  void markStalled() LYR_REQUIRES(mutex_);
  void markFlowing() LYR_REQUIRES(mutex_);
  void writebackDone(LyrStatus status, int64_t retryTimeoutUs) LYR_REQUIRES(mutex_);
  void writebackAborted() LYR_REQUIRES(mutex_);
  void markLost(LyrStatus status) LYR_REQUIRES(mutex_);
  void discardLostData() LYR_REQUIRES(mutex_);

  // ---- the recently written copy and the known length: data, not state; wake nobody ----
  void recordRecentWrite(uint64_t offset, uint64_t size, const uint8_t* data)
      LYR_REQUIRES(mutex_);
  void dropRecentWrites() LYR_REQUIRES(mutex_);
  // Copies the range when all of it is held; starts keeping a copy of `cacheSize` bytes.
  bool readRecentWrites(uint64_t offset, uint64_t size, uint8_t* destination, uint64_t cacheSize)
      LYR_REQUIRES(mutex_);
  void expireRecentWrites() LYR_REQUIRES(mutex_);
  // Returns the length it replaced.
  uint64_t setKnownFileLength(uint64_t length) LYR_REQUIRES(mutex_);

 private:
  void notifyChange() LYR_REQUIRES(mutex_);
  void updateFlushModeToken() LYR_REQUIRES(mutex_);
  void addReference(int delta) LYR_REQUIRES(mutex_);
  void setStalled(bool stalled) LYR_REQUIRES(mutex_);
  void restartHoldTimer() LYR_REQUIRES(mutex_);

  const uint32_t inode_;
  const std::string path_;
  WriteCacheMutex& mutex_;
  std::condition_variable& waitersCv_;
  std::condition_variable& workersCv_;
  uint32_t& flushModeCount_;  // the cache's, guarded by the same lock
  Clock& clock_;

  std::list<DataCacheBlock> blocksBuffered_ LYR_GUARDED_BY(mutex_);
  DataCacheBlock* currentBlock_ LYR_GUARDED_BY(mutex_) = nullptr;  // the last write's block
  std::optional<RecentWritesCache> recentWrites_ LYR_GUARDED_BY(mutex_);
  std::list<WriteCache::WriteHandle> handles_ LYR_GUARDED_BY(mutex_);
  int referenceCounter_ LYR_GUARDED_BY(mutex_) = 0;  // handles plus pins
  LyrStatus dataLostStatus_ LYR_GUARDED_BY(mutex_) = LyrStatus::kOk;
  bool skipMtimeUpdate_ LYR_GUARDED_BY(mutex_) = false;
  Deadline holdTimer_ LYR_GUARDED_BY(mutex_);
  std::optional<Deadline> retryPause_ LYR_GUARDED_BY(mutex_);
  std::optional<Deadline> retryWindow_ LYR_GUARDED_BY(mutex_);
  bool needsAttention_ LYR_GUARDED_BY(mutex_) = false;
  int flushWaiters_ LYR_GUARDED_BY(mutex_) = 0;  // waiting flushes of the inode
  bool flushRequested_ LYR_GUARDED_BY(mutex_) = false;
  bool writebackInProgress_ LYR_GUARDED_BY(mutex_) = false;
  bool isMetadataOperationInProgress_ LYR_GUARDED_BY(mutex_) = false;
  int waitingWriters_ LYR_GUARDED_BY(mutex_) = 0;
  uint64_t maxBufferedEnd_ LYR_GUARDED_BY(mutex_) = 0;
  uint64_t knownFileLength_ LYR_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<ChunkWriter> chunkWriter_ LYR_GUARDED_BY(mutex_);
  uint64_t allowance_ LYR_GUARDED_BY(mutex_);
  bool stalled_ LYR_GUARDED_BY(mutex_) = false;
  bool hasFlushModeToken_ LYR_GUARDED_BY(mutex_) = false;
};

}  // namespace lyr
