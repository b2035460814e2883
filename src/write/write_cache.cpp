/*
 * Buffers file writes per inode under one mutex and lets callers wait there for room, for a flush
 * to end or for a chunk lock operation to finish. The front methods forward to Implementation,
 * which looks up the inode's InodeWriteState and works on it. A write is cut at block boundaries,
 * and storePiece admits each piece before the state takes it for the writeback workers. Every wait
 * releases the mutex, and shutdown may drop states and handles meanwhile, so code that has waited
 * checks shutdown_ or liveHandles_ before it uses them again.
 */
#include "write/write_cache.h"

#include <algorithm>
#include <limits>

#include "config/configuration.h"
#include "core/duration.h"
#include "core/gauge_registry.h"
#include "core/logging.h"
#include "core/receive_area.h"
#include "core/stats_registry.h"
#include "write/stripe_writer.h"
#include "write/write_cache_implementation.h"

namespace lyr {
namespace {

// Waits on the waiters' condition last at most this long: the block-buffer pool notifies it
// without the cache lock, so a wake-up may fall between a check and the wait.
constexpr int64_t kWaitSliceNs = 100'000'000;
// A read flushes when buffered data lies this close to its range.
constexpr uint64_t kReadFlushMargin = 21 * uint64_t{kLyrBlockSize};

StatsRegistry::Counter& flushesForcedByRead() {
  // The function-local static makes the registry lookup happen once; later calls reuse the
  // reference.
  static StatsRegistry::Counter& counter =
      StatsRegistry::instance().getCounter("WriteCache.flushes-forced-by-read");
  return counter;
}

// Only the side effects matter: the initializer runs at static initialisation, so the pool, the
// gauge and the counters are obtained before the first cache is built and not at their first use.
[[maybe_unused]] const bool kStatsBound = [] {
  WriteCache::getBlockBufferPool();
  GaugeRegistry::instance().gauge("WriteCache.active-wb-threads");
  flushesForcedByRead();
  StatsCountable<InodeWriteState>::classCounter();
  StatsCountable<RecentWritesCache>::classCounter();
  StatsCountable<DataCacheBlock>::classCounter();
  StatsCountable<BlockBuffer>::classCounter();
  StatsCountable<Pool<BlockBuffer>::ItemEntry>::classCounter();
  return true;
}();

}  // namespace

// One pool serves the whole process and outlives each cache. Its limit and the condition it
// notifies are therefore set by the Implementation constructor, and the condition has to be taken
// away again before that Implementation dies.
BlockBufferPool& WriteCache::getBlockBufferPool() {
  static BlockBufferPool pool(&GaugeRegistry::instance().gauge("WriteCache.occupied-cache-MiB"));
  return pool;
}

// ---- front ----

WriteCache::WriteCache(MasterClient& masterClient, Clock& clock)
    : pimpl_(std::make_unique<Implementation>(masterClient, clock)) {
  // Workers get a reference to the Implementation, so they are started only once it is fully
  // constructed.
  pimpl_->startWorkers(gConfiguration->writebackThreads);
}

// An exception leaving a destructor would end the process, so a failed shutdown is only logged.
// The assertion then demands that every block has gone back to the pool, while the Implementation
// still exists.
WriteCache::~WriteCache() {
  try {
    pimpl_->shutdown();
  } catch (...) {
    LYR_LOG_ERROR << "Write cache shutdown failed: " << exceptionMessage(std::current_exception());
  }
  LYR_ASSERT(WriteCache::getBlockBufferPool().acquiredBlockBufferCount() == 0);
  pimpl_.reset();
}

WriteCache::WriteHandle* WriteCache::createWriteHandle(uint32_t inode, const std::string& path) {
  return pimpl_->createWriteHandle(inode, path);
}

void WriteCache::releaseWriteHandle(WriteHandle* handle) {
  pimpl_->releaseWriteHandle(handle);
}

void WriteCache::write(WriteHandle* handle, uint64_t offset, uint64_t size, const uint8_t* data,
                       const Deadline& deadline) {
  pimpl_->write(handle, offset, size, data, deadline);
}

bool WriteCache::flush(uint32_t inode, SyncMode mode) {
  return pimpl_->flush(inode, mode);
}

bool WriteCache::flush(WriteHandle* handle, SyncMode mode) {
  return pimpl_->flush(handle, mode);
}

void WriteCache::flushBeforeRead(uint32_t inode, uint64_t offset, uint64_t size) {
  pimpl_->flushBeforeRead(inode, offset, size);
}

uint64_t WriteCache::flushForTruncate(uint32_t inode, uint64_t length) {
  return pimpl_->flushForTruncate(inode, length);
}

void WriteCache::restoreKnownFileLength(uint32_t inode, uint64_t length) {
  pimpl_->restoreKnownFileLength(inode, length);
}

bool WriteCache::readFromRecentWrites(uint32_t inode, uint64_t offset, uint64_t size,
                                      uint8_t* destination) {
  return pimpl_->readFromRecentWrites(inode, offset, size, destination);
}

std::vector<std::pair<uint32_t, uint64_t>> WriteCache::getFileLengthLowerBounds() {
  return pimpl_->getFileLengthLowerBounds();
}

bool WriteCache::isInodeInUse(uint32_t inode) {
  return pimpl_->isInodeInUse(inode);
}

void WriteCache::disableMtimeUpdatesOnWriteback(uint32_t inode) {
  pimpl_->disableMtimeUpdatesOnWriteback(inode);
}

// ---- implementation ----

WriteCache::Implementation::Implementation(MasterClient& masterClient, Clock& clock)
    : masterClient_(masterClient), clock_(clock) {
  BlockBufferPool& pool = getBlockBufferPool();
  // The limit is kept in whole blocks, rounded down: 100 MiB with 64 KiB blocks gives 1600, and a
  // remainder smaller than one block is dropped.
  pool.setBlockBufferLimit(gConfiguration->writeBuffersMaxSize.count() / kLyrBlockSize);
  pool.setWakeUpCondition(&waitersCv_);
}

WriteCache::Implementation::~Implementation() {
  // The pool lives longer than waitersCv_, so a pointer left behind would have it notify a
  // destroyed condition. After a normal shutdown this is a harmless repeat.
  getBlockBufferPool().setWakeUpCondition(nullptr);
}

void WriteCache::Implementation::startWorkers(uint32_t count) {
  WriteCacheLock lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<WritebackWorker>(*this));
  }
}

// Setting shutdown_ under the lock first means that a waiter woken here sees it before touching
// its state. The lock is released before the joins, because workers need it to finish their
// writeback. The send-worker pool is emptied last, when no writeback worker is left to use a
// StripeWriter.
void WriteCache::Implementation::shutdown() {
  {
    WriteCacheLock lock(mutex_);
    shutdown_ = true;
    getBlockBufferPool().setWakeUpCondition(nullptr);
    waitersCv_.notify_all();
    for (auto& [inode, state] : inodeStates_) {
      lockedWith(state);
      state.dropReferences();
    }
    workersCv_.notify_all();
  }
  for (auto& worker : workers_) {
    worker->join();
  }
  workers_.clear();
  StripeWriter::shutdownSendWorkerPool();
}

std::string WriteCache::Implementation::requestTimeoutText() const {
  return formatDuration(gConfiguration->requestTimeout, false);
}

// Sleeps until a notification, `untilNs` or the end of one slice, whichever comes first: with 30
// ms left it waits at most 30 ms, with 10 s left at most 100 ms. The return says nothing about the
// reason, so callers loop and test their condition and deadline again.
void WriteCache::Implementation::waitForChange(WriteCacheLock& lock, Clock& clock,
                                               int64_t untilNs) {
  clock.waitUntil(waitersCv_, lock.forWait(), std::min(untilNs, clock.now() + kWaitSliceNs));
}

// Takes no lock. Each state is built with a reference to the cache's mutex, and this checks that
// the lock the caller already holds is the one guarding the state.
void WriteCache::Implementation::lockedWith(const InodeWriteState& state) const {
  LYR_ASSERT(&state.mutex() == &mutex_);
}

InodeWriteState* WriteCache::Implementation::findState(uint32_t inode) {
  auto it = inodeStates_.find(inode);
  return it == inodeStates_.end() ? nullptr : &it->second;
}

// The pointer is looked up before it is dereferenced, so an unknown or released handle fails the
// assertion. Shutdown drops handles too, which is why callers test shutdown_ first.
InodeWriteState& WriteCache::Implementation::stateOf(WriteHandle* handle) {
  LYR_ASSERT(liveHandles_.contains(handle));
  return handle->state;
}

WriteCache::WriteHandle* WriteCache::Implementation::createWriteHandle(uint32_t inode,
                                                                       const std::string& path) {
  WriteCacheLock lock(mutex_);
  if (shutdown_) {
    throw WriteCacheException("can't create a write handle for " + path + " during shutdown");
  }
  // Nothing is constructed when the inode is already present, so later opens share the first one's
  // state and its path. The state keeps references to the cache's mutex, both conditions and the
  // flush-mode count.
  auto [it, created] = inodeStates_.try_emplace(inode, inode, path, mutex_, waitersCv_,
                                                workersCv_, flushModeCount_, clock_);
  InodeWriteState& state = it->second;
  lockedWith(state);
  WriteHandle& handle = state.openHandle();
  liveHandles_.insert(&handle);
  return &handle;
}

void WriteCache::Implementation::releaseWriteHandle(WriteHandle* handle) {
  WriteCacheLock lock(mutex_);
  if (shutdown_) {
    throw WriteCacheException("can't release handles during shutdown");
  }
  InodeWriteState& state = stateOf(handle);
  lockedWith(state);
  // The handle leaves the live set while the pointer is still valid; after closeHandle it must not
  // be used.
  liveHandles_.erase(handle);
  state.closeHandle(handle);
}

// Decides whether one more piece may be buffered now. It changes nothing and never waits;
// storePiece calls it again after each wake-up.
bool WriteCache::Implementation::admits(const InodeWriteState& state,
                                        uint64_t wholeWriteSize) const {
  if (state.inFlushMode()) {
    return false;
  }
  BlockBufferPool& pool = getBlockBufferPool();
  {
    // What the blocks really hold: a borrowed one pins its whole receive area, which the areas
    // count from its first borrowed piece to its last.
    MutexLock poolLock(pool.mutex());
    // Borrowed blocks are taken out because lentBytes already covers their memory. With a limit of
    // 100 blocks, 40 acquired and 10 of them borrowed, 30 blocks count as owned, so the lent bytes
    // must stay below 70 blocks' worth for the write to be admitted.
    const uint64_t owned =
        pool.acquiredBlockBufferCountLocked() - pool.borrowedBlockBufferCountLocked();
    if (owned * kLyrBlockSize + processReceiveAreas().lentBytes() >=
        pool.blockBufferLimitLocked() * kLyrBlockSize) {
      return false;
    }
  }
  // flushModeCount_ is shared by all inodes, so many inodes in flush mode hold up writers of other
  // inodes as well.
  if (flushModeCount_ >= gConfiguration->writeBuffersMaxFlushedInodes) {
    return false;
  }
  return state.hasRoomFor(wholeWriteSize);
}

void WriteCache::Implementation::write(WriteHandle* handle, uint64_t offset, uint64_t size,
                                       const uint8_t* data, const Deadline& deadline) {
  if (size == 0) {
    return;
  }
  const uint64_t chunkSize = masterClient_.getChunkSize();
  InodeWriteState* state = nullptr;
  {
    WriteCacheLock lock(mutex_);
    if (shutdown_) {
      throw WriteCacheException("can't write new data during shutdown");
    }
    state = &stateOf(handle);
    lockedWith(*state);
    // Chunk indexes are 32 bits: nothing may lie past the last byte of chunk 2^32 - 1.
    const uint64_t maxOffset = std::numeric_limits<uint64_t>::max();
    // The first test keeps offset + size from wrapping, which the second relies on. The second
    // looks at the last byte written, not the end: if chunks were 64 MiB, a write ending exactly
    // at 2^58 would still be accepted.
    if (offset > maxOffset - size ||
        (offset + size - 1) / chunkSize > std::numeric_limits<uint32_t>::max()) {
      throw WriteCacheException(state->path() + " can't be written at offset " +
                                    std::to_string(offset) + ", past the largest file size",
                                LyrStatus::kFileTooLarge);
    }
    // Recorded for the whole write before any piece is buffered, so a failure further down has to
    // drop the recent writes again.
    state->recordRecentWrite(offset, size, data);
  }
  try {
    // Taken before the loop shrinks size, so every piece is admitted against the same figure: each
    // piece of a 128 KiB write asks for 256 KiB of room.
    const uint64_t wholeWriteSize = 2 * size;
    while (size > 0) {
      const uint64_t inChunk = offset % chunkSize;
      const uint32_t offsetInBlock = static_cast<uint32_t>(inChunk % kLyrBlockSize);
      // A piece ends at the next block boundary or at the end of the write. With 64 KiB blocks,
      // 100000 bytes at offset 100000 become 31072 bytes that finish a block, one whole block of
      // 65536 bytes, and 3392 bytes that start the next. Only the last two are aligned and get a
      // prepared block.
      const uint32_t piece =
          static_cast<uint32_t>(std::min<uint64_t>(size, kLyrBlockSize - offsetInBlock));
      std::optional<DataCacheBlock> prepared;
      if (offsetInBlock == 0) {
        // A block-aligned piece is made into a block outside the lock. A whole block that came
        // in a piece of the request's receive area stays where it is (the rules:
        // core/receive_area.h); others are copied.
        const auto chunkIndex = static_cast<uint32_t>(offset / chunkSize);
        const auto blockIndex = static_cast<uint32_t>(inChunk / kLyrBlockSize);
        BlockBuffer received =
            piece == kLyrBlockSize ? takeReceivedBlock(data) : BlockBuffer::unallocated();
        if (received.isAllocated()) {
          prepared.emplace(chunkIndex, blockIndex, getBlockBufferPool(), std::move(received));
        } else {
          prepared.emplace(chunkIndex, blockIndex, getBlockBufferPool());
          prepared->write(0, piece, data);
        }
      }
      {
        WriteCacheLock lock(mutex_);
        // The lock was free since the previous piece, and `state` may have gone with a shutdown,
        // so this test must come before the pointer is used.
        if (shutdown_) {
          throw WriteCacheException("can't write new data during shutdown");
        }
        lockedWith(*state);
        storePiece(*state, offset, piece, data, prepared ? &*prepared : nullptr, wholeWriteSize,
                   deadline, lock);
      }
      offset += piece;
      data += piece;
      size -= piece;
    }
  } catch (...) {
    // Reads must not be served bytes whose write failed. Pieces stored before the failure are not
    // taken back. After shutdown the state may no longer exist, so it is left alone.
    WriteCacheLock lock(mutex_);
    if (!shutdown_) {
      lockedWith(*state);
      state->dropRecentWrites();
    }
    throw;
  }
}

void WriteCache::Implementation::storePiece(InodeWriteState& state, uint64_t offset, uint32_t piece,
                                            const uint8_t* data, DataCacheBlock* prepared,
                                            uint64_t wholeWriteSize, const Deadline& deadline,
                                            WriteCacheLock& lock) {
  // Remembers that the state was told of a waiting writer, so that one startWaitingForRoom is
  // matched by one stopWaitingForRoom however many slices the wait takes, on success and on
  // failure alike.
  bool waited = false;
  auto stopWaiting = [&]() LYR_REQUIRES(mutex_, state.mutex()) {
    if (waited && !shutdown_) {
      state.stopWaitingForRoom();
    }
    waited = false;
  };
  try {
    for (;;) {
      // Tested again after each wait, because writeback can lose the inode's data while this
      // writer sleeps.
      if (state.lostStatus() != LyrStatus::kOk) {
        throw WriteCacheException("some data was previously lost for " + state.path(),
                                  state.lostStatus());
      }
      if (admits(state, wholeWriteSize)) {
        break;
      }
      // Tested only after admission was refused, so a piece that finds room is stored even when
      // the deadline has already passed.
      if (deadline.expired()) {
        throw WriteCacheException(state.path() + " couldn't be written within " +
                                  requestTimeoutText());
      }
      if (!waited) {
        waited = true;
        state.startWaitingForRoom();
      }
      waitForChange(lock, deadline.clock(), deadline.expiryTime());
      if (shutdown_) {
        throw WriteCacheException("can't write new data during shutdown");
      }
    }
  } catch (...) {
    stopWaiting();
    throw;
  }
  stopWaiting();

  const uint64_t chunkSize = masterClient_.getChunkSize();
  // The file offset is split into chunk, block in chunk and offset in block. `prepared` is null
  // for a piece that starts inside a block, and the bytes then come from `data`; the last argument
  // is the file offset just past the piece.
  state.bufferPiece(static_cast<uint32_t>(offset / chunkSize),
                    static_cast<uint32_t>(offset % chunkSize / kLyrBlockSize),
                    static_cast<uint32_t>(offset % kLyrBlockSize), piece, data, prepared,
                    offset + piece);
}

// Background mode only leaves a request and returns at once. Waiting mode needs both conditions to
// clear, since a writeback may still be running when the state holds no data. A timeout ends the
// waiting flush before it throws and leaves any recorded loss in place.
bool WriteCache::Implementation::flushLocked(InodeWriteState& state, SyncMode mode,
                                             bool reportInodeLoss, WriteCacheLock& lock) {
  if (mode == SyncMode::kBackground) {
    state.requestFlush();
    return state.holdsData();
  }
  state.beginWaitingFlush();
  const Deadline deadline(gConfiguration->requestTimeout, clock_);
  while (state.holdsData() || state.writebackInProgress()) {
    if (deadline.expired()) {
      state.endWaitingFlush();
      throw WriteCacheException(state.path() + " couldn't be flushed within " +
                                requestTimeoutText());
    }
    waitForChange(lock, clock_, deadline.expiryTime());
  }
  state.endWaitingFlush();
  // Taking the loss clears it even when it is not thrown here. The flush of a handle passes false
  // for reportInodeLoss because it reports the handle's own record instead.
  const LyrStatus lost = state.takeLoss();
  if (lost != LyrStatus::kOk && reportInodeLoss) {
    throw WriteCacheException("some data was lost for " + state.path(), lost);
  }
  return state.holdsData();
}

bool WriteCache::Implementation::flush(uint32_t inode, SyncMode mode) {
  WriteCacheLock lock(mutex_);
  InodeWriteState* state = findState(inode);
  if (state == nullptr) {
    return false;
  }
  lockedWith(*state);
  if (mode == SyncMode::kWait) {
    state->dropRecentWrites();
  }
  return flushLocked(*state, mode, true, lock);
}

bool WriteCache::Implementation::flush(WriteHandle* handle, SyncMode mode) {
  WriteCacheLock lock(mutex_);
  if (!liveHandles_.contains(handle)) {
    // Gone with its state at shutdown.
    LYR_ASSERT(shutdown_);
    return false;
  }
  InodeWriteState& state = handle->state;
  lockedWith(state);
  if (mode == SyncMode::kWait) {
    state.dropRecentWrites();
  }
  // A failure is held back so that the handle's own loss can be reported first; a timeout is
  // rethrown only when there is no such loss.
  std::exception_ptr failure;
  bool holdsData = false;
  try {
    holdsData = flushLocked(state, mode, false, lock);
  } catch (...) {
    failure = std::current_exception();
  }
  // The flush may have released the lock, so the handle is looked up again before it is read. Its
  // loss is cleared before the throw, which makes the next flush of this descriptor succeed unless
  // something new is lost.
  if (liveHandles_.contains(handle) && handle->unreportedLoss != LyrStatus::kOk) {
    const LyrStatus lost = handle->unreportedLoss;
    handle->unreportedLoss = LyrStatus::kOk;
    throw WriteCacheException("some data was lost for " + state.path(), lost);
  }
  if (failure != nullptr) {
    std::rethrow_exception(failure);
  }
  return holdsData;
}

void WriteCache::Implementation::flushBeforeRead(uint32_t inode, uint64_t offset, uint64_t size) {
  WriteCacheLock lock(mutex_);
  InodeWriteState* state = findState(inode);
  if (state == nullptr) {
    return;
  }
  lockedWith(*state);
  // Nothing a read could miss: the state of a file only open, or whose data is all written.
  // A loss is not reported here but to the descriptors, at their fsync or close.
  if (!state->holdsData() && !state->writebackInProgress()) {
    return;
  }
  const uint64_t chunkSize = masterClient_.getChunkSize();
  // Widens the range on both sides, stopping at the start of the file. With 64 KiB blocks, a read
  // of one block at 2 MiB (block 32) gives low block 11 and high block 54.
  const uint64_t start = offset > kReadFlushMargin ? offset - kReadFlushMargin : 0;
  const uint64_t end = offset + size + kReadFlushMargin;
  const auto low = std::make_pair(start / chunkSize, start % chunkSize / kLyrBlockSize);
  const auto high = std::make_pair(end / chunkSize, end % chunkSize / kLyrBlockSize);

  // A read that, once widened, passes the known length flushes even when no buffered block is near
  // it.
  bool needed = state->knownFileLength() < end;
  const std::list<DataCacheBlock>& blocks = state->bufferedBlocks();
  for (auto it = blocks.begin(); !needed && it != blocks.end(); ++it) {
    const auto key = std::make_pair(uint64_t{it->chunkIndex}, uint64_t{it->blockIndex});
    // Stopping here relies on the list being ordered by chunk and then block.
    if (key > high) {
      break;
    }
    needed = key >= low;
  }
  // Blocks handed to the chunk writer are asked about separately. The range is clipped to the
  // writer's chunk: if chunks had 1024 blocks, low (0, 1010) and high (1, 30) would mean blocks
  // 1010 to 1023 for a writer on chunk 0 and 0 to 30 for one on chunk 1.
  const ChunkWriter* writer = state->chunkWriter().get();
  if (!needed && writer != nullptr && writer->chunkIndex() >= low.first &&
      writer->chunkIndex() <= high.first) {
    const uint64_t first = writer->chunkIndex() == low.first ? low.second : 0;
    const uint64_t last =
        writer->chunkIndex() == high.first ? high.second : chunkSize / kLyrBlockSize - 1;
    needed = writer->hasBlocksInRange(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
  }
  if (needed) {
    ++flushesForcedByRead();
    flushLocked(*state, SyncMode::kWait, true, lock);
  }
}

uint64_t WriteCache::Implementation::flushForTruncate(uint32_t inode, uint64_t length) {
  WriteCacheLock lock(mutex_);
  InodeWriteState* state = findState(inode);
  if (state == nullptr) {
    return 0;
  }
  lockedWith(*state);
  state->dropRecentWrites();
  // If this throws, the known length stays as it was. On success the lock is not released before
  // the new length is set, so no write can slip in between.
  flushLocked(*state, SyncMode::kWait, true, lock);
  return state->setKnownFileLength(length);
}

void WriteCache::Implementation::restoreKnownFileLength(uint32_t inode, uint64_t length) {
  WriteCacheLock lock(mutex_);
  if (InodeWriteState* state = findState(inode)) {
    lockedWith(*state);
    state->setKnownFileLength(length);
  }
}

bool WriteCache::Implementation::readFromRecentWrites(uint32_t inode, uint64_t offset,
                                                      uint64_t size, uint8_t* destination) {
  WriteCacheLock lock(mutex_);
  InodeWriteState* state = findState(inode);
  if (state == nullptr) {
    return false;
  }
  lockedWith(*state);
  return state->readRecentWrites(offset, size, destination,
                                 gConfiguration->recentWritesCacheSize.count());
}

std::vector<std::pair<uint32_t, uint64_t>> WriteCache::Implementation::getFileLengthLowerBounds() {
  WriteCacheLock lock(mutex_);
  std::vector<std::pair<uint32_t, uint64_t>> bounds;
  for (const auto& [inode, state] : inodeStates_) {
    lockedWith(state);
    // Zero means that no buffered write extends the file, so the inode is left out.
    if (state.maxBufferedEnd() != 0) {
      bounds.emplace_back(inode, state.maxBufferedEnd());
    }
  }
  return bounds;
}

bool WriteCache::Implementation::isInodeInUse(uint32_t inode) {
  WriteCacheLock lock(mutex_);
  const InodeWriteState* state = findState(inode);
  if (state == nullptr) {
    return false;
  }
  lockedWith(*state);
  return state->inUse();
}

void WriteCache::Implementation::disableMtimeUpdatesOnWriteback(uint32_t inode) {
  WriteCacheLock lock(mutex_);
  InodeWriteState* state = findState(inode);
  if (state == nullptr) {
    return;
  }
  lockedWith(*state);
  const Deadline deadline(gConfiguration->requestTimeout, clock_);
  while (state->metadataOperationInProgress()) {
    if (deadline.expired()) {
      throw WriteCacheException(
          "timeout while waiting for chunk lock/unlock operation to finish (" +
          requestTimeoutText() + " elapsed)");
    }
    // The pin keeps the state from being removed while the wait releases the lock. It covers just
    // the wait, so the timeout above throws with no pin left behind.
    state->pin();
    waitForChange(lock, clock_, deadline.expiryTime());
    if (shutdown_) {
      // Shutdown dropped every reference; the state may be gone.
      throw WriteCacheException("can't change the write-back of inode " + std::to_string(inode) +
                                " during shutdown");
    }
    state->unpin();
  }
  // Reached with the lock held since the last check, so no chunk lock or unlock can have started
  // in between.
  state->keepMtime();
}

}  // namespace lyr
