// InodeWriteState: what the write cache holds for one inode: its buffered blocks (sorted by
// chunk and block index, repeated indexes in write order), its chunk writer, its recent writes,
// its write handles, the flags of flushes and writebacks, the retry and hold timers, its
// buffering allowance and any loss not yet reported. Every field is guarded by the write cache's
// lock (WriteCache::Implementation::mutex_); every change is followed by notifyChange, which
// wakes the waiters and, when the inode newly needs attention, one writeback worker.
// Its address is stable while it is in the cache's map; handles point to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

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

  // `flushModeCount`: the cache's count of inodes in flush mode.
  InodeWriteState(uint32_t inode, std::string path, std::condition_variable& waitersCv,
                  std::condition_variable& workersCv, uint32_t& flushModeCount);
  InodeWriteState(const InodeWriteState&) = delete;
  InodeWriteState& operator=(const InodeWriteState&) = delete;
  ~InodeWriteState();

  void notifyChange();
  void updateFlushModeToken();
  void setStalled(bool stalled);
  // Marks a chunk lock or unlock as running; returns whether it must keep the mtime.
  bool beginMetadataOperation();
  void endMetadataOperation();
  void addReference(int delta);
  DataCacheBlock& frontBlock();

  bool holdsData() const { return !blocksBuffered_.empty() || chunkWriter_ != nullptr; }
  bool inFlushMode() const { return flushWaiters_ > 0 || flushRequested_; }
  // Blocks buffered and blocks the chunk writer has not written yet.
  uint64_t blocksInUse() const;
  void restartHoldTimer();

  // Writeback results (the workers' retry logic).
  void handleWritebackResult(LyrStatus status, int64_t retryTimeoutUs);
  void setFatalError(LyrStatus status);
  void dropBufferedBlocks();

  const uint32_t inode_;
  const std::string path_;
  std::condition_variable& waitersCv_;
  std::condition_variable& workersCv_;

  std::list<DataCacheBlock> blocksBuffered_;
  DataCacheBlock* currentBlock_ = nullptr;  // the block the last write went to
  std::optional<RecentWritesCache> recentWrites_;
  std::list<WriteCache::WriteHandle> handles_;
  int referenceCounter_ = 0;  // handles plus temporary references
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

 private:
  uint32_t& flushModeCount_;
  bool hasFlushModeToken_ = false;
};

}  // namespace lyr
