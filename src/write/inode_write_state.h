// InodeWriteState: what the write cache holds for one inode (its buffered blocks, sorted by chunk
// and block index with repeated indexes in write order; its chunk writer; its recent writes; its
// write handles) and the state machine of its writeback, kept in private fields and changed only
// by the named transitions below. Every transition wakes the waiters (writers, waiting flushes,
// mtime waits) and, when the inode newly needs a visit, one idle writeback worker: no caller
// changes a flag without the wake-up.
// Thread-safety: every method requires the write cache's lock (WriteCache::Implementation::
// mutex_), which guards every field; the two condition variables are the cache's. Its address is
// stable while it is in the cache's map; handles point to it. Broken invariants are fatal
// assertions; nothing here throws.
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
//   attention   set by every transition; cleared by the worker that visits the inode
//
// Transitions (event → new state). Every one wakes the waiters, and one worker when attention
// was not yet set and no writeback runs.
//   openHandle / closeHandle       references ±1 (closeHandle drops the handle's own loss)
//   pin / unpin                    references ±1 (an mtime wait keeps the state alive)
//   dropReferences                 references 0 (shutdown: the worker may write out and erase)
//   startWaitingForRoom / stop…    waiting writers ±1 (a writer no longer holds back a block)
//   bufferPiece                    blocks +piece; allowance spent; mtime moves again; hold
//                                  timer restarted when the piece went to the front block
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

namespace lyr {

class InodeWriteState;

class WriteCache::WriteHandle {
 public:
  explicit WriteHandle(InodeWriteState& state) : state(state) {}

  InodeWriteState& state;
  LyrStatus unreportedLoss = LyrStatus::kOk;  // a loss while this handle was open
};

class InodeWriteState : public StatsCountable<InodeWriteState> {
 public:
  static constexpr const char* kTypeName = "InodeWriteState";

  // `flushModeCount`: the cache's count of inodes in flush mode. `clock` times the hold of a
  // lone small block, the retries and the recent writes.
  InodeWriteState(uint32_t inode, std::string path, std::condition_variable& waitersCv,
                  std::condition_variable& workersCv, uint32_t& flushModeCount, Clock& clock);
  InodeWriteState(const InodeWriteState&) = delete;
  InodeWriteState& operator=(const InodeWriteState&) = delete;
  ~InodeWriteState();

  // ---- what it is ----
  uint32_t inode() const { return inode_; }
  const std::string& path() const { return path_; }
  bool holdsData() const { return !blocksBuffered_.empty() || chunkWriter_ != nullptr; }
  bool inFlushMode() const { return flushWaiters_ > 0 || flushRequested_; }
  bool writebackInProgress() const { return writebackInProgress_; }
  bool metadataOperationInProgress() const { return isMetadataOperationInProgress_; }
  // Waits for a worker: attention set and no writeback running.
  bool awaitsWorker() const { return needsAttention_ && !writebackInProgress_; }
  // Data, references, a waiting flush or a running writeback: not to be erased.
  bool inUse() const {
    return holdsData() || referenceCounter_ > 0 || flushWaiters_ > 0 || writebackInProgress_;
  }
  LyrStatus lostStatus() const { return dataLostStatus_; }
  bool stalled() const { return stalled_; }
  bool retryPaused() const { return retryPause_.has_value() && !retryPause_->expired(); }
  // Blocks buffered and blocks the chunk writer has not written yet.
  uint64_t blocksInUse() const;
  // Whether the inode's own allowance lets a write of `wholeWriteSize` bytes in.
  bool hasRoomFor(uint64_t wholeWriteSize) const;
  // The front block is held back for more data: a lone small block the last write went to,
  // while a handle is open, no flush is asked for and the hold timer runs.
  bool holdsFrontBlock() const;
  // No more data is expected soon: a flush is asked for or waits, or no handle is open.
  bool expectsNoMoreData() const { return inFlushMode() || referenceCounter_ == 0; }
  const std::list<DataCacheBlock>& bufferedBlocks() const { return blocksBuffered_; }
  const DataCacheBlock& frontBlock() const;
  const std::shared_ptr<ChunkWriter>& chunkWriter() const { return chunkWriter_; }
  const std::list<WriteCache::WriteHandle>& handles() const { return handles_; }
  uint64_t maxBufferedEnd() const { return maxBufferedEnd_; }
  uint64_t knownFileLength() const { return knownFileLength_; }

  // ---- transitions (see the table above); each wakes the waiters ----
  WriteCache::WriteHandle& openHandle();
  void closeHandle(const WriteCache::WriteHandle* handle);
  void pin() { addReference(1); }
  void unpin() { addReference(-1); }
  void dropReferences();
  void startWaitingForRoom();
  void stopWaitingForRoom();
  // Stores `size` bytes of `data` at `offsetInBlock` of the block (chunkIndex, blockIndex), or
  // moves in `prepared` (the whole piece, copied already) when the block is new; `end` is the
  // file offset after the piece.
  void bufferPiece(uint32_t chunkIndex, uint32_t blockIndex, uint32_t offsetInBlock,
                   uint32_t size, const uint8_t* data, DataCacheBlock* prepared, uint64_t end);
  // Nothing when no data is held or a flush is asked for already.
  void requestFlush();
  void beginWaitingFlush();
  void endWaitingFlush();
  // Returns the loss (kOk when none) and forgets it.
  LyrStatus takeLoss();
  void keepMtime();
  void takeAttention() { needsAttention_ = false; }
  void startWriteback();
  // Marks a chunk lock or unlock as running; returns whether it must keep the mtime.
  bool beginMetadataOperation();
  void endMetadataOperation();
  DataCacheBlock takeFrontBlock();
  void attachChunkWriter(std::shared_ptr<ChunkWriter> writer);
  void chunkUnlocked(uint64_t chunkEnd);
  void dropChunkWriter();
  void markStalled();
  void markFlowing();
  void writebackDone(LyrStatus status, int64_t retryTimeoutUs);
  void writebackAborted();
  void markLost(LyrStatus status);
  void discardLostData();

  // ---- the recently written copy and the known length: data, not state; wake nobody ----
  void recordRecentWrite(uint64_t offset, uint64_t size, const uint8_t* data);
  void dropRecentWrites();
  // Copies the range when all of it is held; starts keeping a copy of `cacheSize` bytes.
  bool readRecentWrites(uint64_t offset, uint64_t size, uint8_t* destination, uint64_t cacheSize);
  void expireRecentWrites();
  // Returns the length it replaced.
  uint64_t setKnownFileLength(uint64_t length);

 private:
  void notifyChange();
  void updateFlushModeToken();
  void addReference(int delta);
  void setStalled(bool stalled);
  void restartHoldTimer();

  const uint32_t inode_;
  const std::string path_;
  std::condition_variable& waitersCv_;
  std::condition_variable& workersCv_;
  uint32_t& flushModeCount_;
  Clock& clock_;

  std::list<DataCacheBlock> blocksBuffered_;
  DataCacheBlock* currentBlock_ = nullptr;  // the block the last write went to
  std::optional<RecentWritesCache> recentWrites_;
  std::list<WriteCache::WriteHandle> handles_;
  int referenceCounter_ = 0;  // handles plus pins
  LyrStatus dataLostStatus_ = LyrStatus::kOk;
  bool skipMtimeUpdate_ = false;
  Deadline holdTimer_;
  std::optional<Deadline> retryPause_;
  std::optional<Deadline> retryWindow_;
  bool needsAttention_ = false;
  int flushWaiters_ = 0;  // waiting flushes of the inode
  bool flushRequested_ = false;
  bool writebackInProgress_ = false;
  bool isMetadataOperationInProgress_ = false;
  int waitingWriters_ = 0;
  uint64_t maxBufferedEnd_ = 0;
  uint64_t knownFileLength_ = 0;
  std::shared_ptr<ChunkWriter> chunkWriter_;
  uint64_t allowance_;
  bool stalled_ = false;
  bool hasFlushModeToken_ = false;
};

}  // namespace lyr
