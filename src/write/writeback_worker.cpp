/*
 * Writes cached file data back to the chunk servers from a worker thread that loops over every
 * inode state. A visit either cleans up after lost data or feeds queued blocks to the inode's
 * chunk writer and, once there is something to write, locks the chunk, runs a session and unlocks
 * it. The cache lock is held throughout except around requests and pauses; the state's writeback
 * mark keeps other workers off it meanwhile. Failures split in two: temporary ones keep the writer
 * and its stripes for a retry, refusals mark the inode lost.
 */
#include <algorithm>
#include <optional>
#include <type_traits>

#include "config/configuration.h"
#include "core/gauge_registry.h"
#include "core/logging.h"
#include "core/scoped_gauge_increment.h"
#include "write/write_cache_implementation.h"

namespace lyr {
namespace {

constexpr int64_t kIdleWaitMaxUs = 400'000;
constexpr uint64_t kSessionStepTimeoutUs = 100'000;
constexpr auto kSessionStepDeadline = std::chrono::seconds(10);
constexpr auto kPauseAfterUnexpectedFailure = std::chrono::seconds(1);

int64_t maxChunkLockTimeUs() {
  return gConfiguration->maxChunkLockTime.count();
}

Gauge& activeWritebackThreads() {
  static Gauge& gauge = GaugeRegistry::instance().gauge("WriteCache.active-wb-threads");
  return gauge;
}

}  // namespace

// The inner scopes matter: the lock is back before endMetadataOperation touches the state, on the
// normal path and when the operation throws. A result has to outlive that scope, hence the
// optional.
template <class F>
auto WriteCache::Implementation::WritebackWorker::underMetadataOperation(InodeWriteState& state,
                                                                         F&& operation) {
  const bool keepMtime = state.beginMetadataOperation();
  try {
    if constexpr (std::is_void_v<decltype(operation(keepMtime))>) {
      {
        WriteCacheUnlock unlocked(state.mutex());
        operation(keepMtime);
      }
      state.endMetadataOperation();
    } else {
      std::optional<decltype(operation(keepMtime))> result;
      {
        WriteCacheUnlock unlocked(state.mutex());
        result.emplace(operation(keepMtime));
      }
      state.endMetadataOperation();
      return *result;
    }
  } catch (...) {
    state.endMetadataOperation();
    throw;
  }
}

// The thread starts running inside this initializer, so cache_ must be initialized before thread_;
// the declaration order in the class ensures it.
WriteCache::Implementation::WritebackWorker::WritebackWorker(Implementation& cache)
    : cache_(cache), thread_([this] { run(); }) {}

void WriteCache::Implementation::WritebackWorker::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Shutdown alone does not end the loop: the thread goes on visiting until cleanUp has emptied the
// map, so remaining data is still written or declared lost.
void WriteCache::Implementation::WritebackWorker::run() {
  WriteCacheLock lock(cache_.mutex_);
  for (;;) {
    try {
      if (cache_.shutdown_ && cache_.inodeStates_.empty()) {
        return;
      }
      bool attention = false;
      for (const auto& [inode, state] : cache_.inodeStates_) {
        cache_.lockedWith(state);
        attention = attention || state.awaitsWorker();
      }
      if (!attention) {
        // With a maximum lock time of 1,200,000 us this waits 100,000 us; from 4,800,000 us up the
        // cap of 400,000 applies. A timeout leads to a full visit as well, because the age limits
        // in feedChunkWriter pass without anyone notifying.
        const int64_t waitUs = std::min<int64_t>(maxChunkLockTimeUs() / 12, kIdleWaitMaxUs);
        cache_.clock_.waitUntil(cache_.workersCv_, lock.forWait(),
                                cache_.clock_.now() + waitUs * 1'000);
        if (cache_.inodeStates_.empty()) {
          continue;
        }
      }
      // A visit may release the lock; the visited state cannot disappear meanwhile, and map
      // iterators of other states survive their neighbours' erasure.
      for (auto it = cache_.inodeStates_.begin(); it != cache_.inodeStates_.end(); ++it) {
        cache_.lockedWith(it->second);
        processInode(it->second);
      }
      cleanUp();
    } catch (...) {
      LYR_LOG_ERROR << "Unexpected exception in WritebackWorker thread: "
                    << exceptionMessage(std::current_exception());
      // Pause without the lock, so that writers and the other workers go on.
      WriteCacheUnlock unlocked(cache_.mutex_);
      cache_.clock_.sleepFor(kPauseAfterUnexpectedFailure);
    }
  }
}

// Decides under the lock whether there is work now, and claims the state only then. Each early
// return leaves the inode to a later visit.
void WriteCache::Implementation::WritebackWorker::processInode(InodeWriteState& state) {
  if (state.writebackInProgress()) {
    return;
  }
  state.takeAttention();
  if (state.retryPaused() || !state.holdsData()) {
    return;
  }
  // A loss takes two steps: the chunk is unlocked and its writer dropped, then declareLoss can
  // discard the data, since it refuses to while a writer is attached.
  if (state.lostStatus() != LyrStatus::kOk) {
    if (state.chunkWriter() != nullptr) {
      unlockLostChunk(state);
    }
    declareLoss(state);
    return;
  }
  // Feeding may also close the writer to new data. A writer that is still open and has no stripes
  // to write has nothing to do yet.
  if (const std::shared_ptr<ChunkWriter>& writer = state.chunkWriter()) {
    feedChunkWriter(state);
    if (!writer->hasStripesToWrite() && !writer->isAddingDataFinished()) {
      return;
    }
  } else if (state.bufferedBlocks().empty() || state.holdsFrontBlock()) {
    return;
  }

  // From here other workers turn away at the top of processInode, which is needed because
  // writeInode releases the lock.
  state.startWriteback();
  try {
    const LyrStatus status = writeInode(state);
    state.writebackDone(status, gConfiguration->writeRetryTimeout.count());
  } catch (const LyrError& e) {
    // A refusal by the master: the data cannot be written.
    state.markLost(e.status());
  } catch (...) {
    // Leave the inode to the next visit rather than owned by nobody.
    state.writebackAborted();
    throw;
  }
  if (state.lostStatus() != LyrStatus::kOk) {
    declareLoss(state);
  }
}

// A failed unlock is only logged: the writer is dropped in either case, so that the loss can still
// be declared.
void WriteCache::Implementation::WritebackWorker::unlockLostChunk(InodeWriteState& state) {
  state.startWriteback();
  std::shared_ptr<ChunkWriter> writer = state.chunkWriter();
  const std::string& path = state.path();
  underMetadataOperation(state, [&](bool keepMtime) {
    try {
      writer->unlockChunk(keepMtime);
    } catch (const Exception& e) {
      LYR_LOG_WARNING << "Failed to unlock chunk in file " << path << ": " << e.what();
    } catch (const LyrError& e) {
      LYR_LOG_WARNING << "Failed to unlock chunk in file " << path << ": "
                      << statusMessage(e.status());
    }
  });
  state.dropChunkWriter();
  writer.reset();  // releases the blocks it still held
  // Passes on the loss status rather than success, as the data behind this writer was not written.
  state.writebackDone(state.lostStatus(), gConfiguration->writeRetryTimeout.count());
}

void WriteCache::Implementation::WritebackWorker::declareLoss(InodeWriteState& state) {
  if (state.chunkWriter() != nullptr) {
    return;  // its chunk is unlocked first, on a later visit
  }
  LYR_LOG_ERROR << "Data was permanently lost when writing file " << state.path() << ": "
                << statusMessage(state.lostStatus());
  state.discardLostData();
}

// Moves blocks from the front of the queue into the writer until it wants no more, the queue runs
// dry, the next block belongs to another chunk or the front block is held back. Each exit also
// decides whether the writer stays open for more data.
void WriteCache::Implementation::WritebackWorker::feedChunkWriter(InodeWriteState& state) {
  ChunkWriter& writer = *state.chunkWriter();
  // With a maximum lock time of 20 s, the writer is closed once its last block is more than 5 s
  // old or the chunk has been locked for more than 20 s; until then it stays open.
  auto finishOrWait = [&] {
    const int64_t maxLock = maxChunkLockTimeUs();
    if (writer.timeSinceLastBlock() > maxLock / 4 || writer.lockAge() > maxLock) {
      writer.finishAddingData();
    }
  };
  auto listEmpty = [&]() LYR_REQUIRES(state.mutex()) {
    if (state.expectsNoMoreData()) {
      writer.finishAddingData();
      return;
    }
    finishOrWait();
  };
  while (writer.wantsMoreData()) {
    if (state.bufferedBlocks().empty()) {
      listEmpty();
      return;
    }
    if (state.frontBlock().chunkIndex != writer.chunkIndex()) {
      writer.finishAddingData();
      return;
    }
    if (state.holdsFrontBlock()) {
      finishOrWait();
      return;
    }
    writer.addBlock(state.takeFrontBlock());
  }
  // The writer has enough for now. It stays open only if more data for its chunk may follow; a
  // front block of another chunk closes it.
  if (state.bufferedBlocks().empty()) {
    listEmpty();
  } else if (state.frontBlock().chunkIndex == writer.chunkIndex()) {
    finishOrWait();
  } else {
    writer.finishAddingData();
  }
}

// Runs with the cache lock released and retakes it briefly to feed the writer and update the
// state. Locals are destroyed in reverse order, so the session ends before the lock is taken back.
void WriteCache::Implementation::WritebackWorker::runSession(InodeWriteState& state,
                                                             ChunkWriter& writer) {
  WriteCacheUnlock unlocked(state.mutex());
  ChunkWriter::Session session(writer);
  Stopwatch progress(cache_.clock_);
  const int64_t stallThresholdUs = gConfiguration->csWriteStallThreshold.count();
  for (;;) {
    if (!writer.isAddingDataFinished()) {
      WriteCacheLock relocked(state.mutex());
      feedChunkWriter(state);
    }
    if (session.isFinished()) {
      break;
    }
    session.makeProgress(kSessionStepTimeoutUs, Deadline(kSessionStepDeadline, cache_.clock_));
    WriteCacheLock relocked(state.mutex());
    if (session.madeProgress()) {
      progress.reset();
      state.markFlowing();
    } else if (progress.elapsedUs() > stallThresholdUs) {
      state.markStalled();
    }
  }
}

LyrStatus WriteCache::Implementation::WritebackWorker::writeInode(InodeWriteState& state) {
  ScopedGaugeIncrement active(activeWritebackThreads());
  std::shared_ptr<ChunkWriter> writer = state.chunkWriter();
  // A failed attempt leaves the writer and its stripes for the next one, which locks again.
  auto abandonAttempt = [&] {
    if (writer != nullptr) {
      writer->markChunkUnlocked();
    }
  };
  try {
    const uint32_t chunkIndex =
        writer != nullptr ? writer->chunkIndex() : state.frontBlock().chunkIndex;
    // Copied while the lock is held, because the operation below runs without it.
    const uint32_t inode = state.inode();
    underMetadataOperation(state, [&](bool keepMtime) {
      if (writer != nullptr) {
        writer->lockChunk(keepMtime);
      } else {
        writer = std::make_shared<ChunkWriter>(cache_.masterClient_, inode, chunkIndex, 0,
                                               keepMtime, cache_.clock_);
      }
    });
    // Attached only once construction succeeded. If that throws, the state has no writer and its
    // front block is still queued for the next attempt.
    if (state.chunkWriter() == nullptr) {
      state.attachChunkWriter(writer);
    }
    runSession(state, *writer);
    if (writer->isReadyToUnlock()) {
      const uint64_t end = underMetadataOperation(
          state, [&](bool keepMtime) { return writer->unlockChunk(keepMtime); });
      state.chunkUnlocked(end);
    }
    return LyrStatus::kOk;
  } catch (const LyrError& e) {
    abandonAttempt();
    // A temporary status is returned and so reaches writebackDone; any other is rethrown, and
    // processInode marks the inode lost. Exceptions of the other type below count as retryable I/O
    // errors.
    if (isTemporaryStatus(e.status())) {
      LYR_LOG_WARNING << "Writing file " << state.path()
                      << " temporarily not possible and will be retried ("
                      << statusMessage(e.status()) << ")";
      state.markStalled();
      return e.status();
    }
    LYR_LOG_ERROR << "Writing file " << state.path()
                  << " refused by the master server: " << statusMessage(e.status());
    throw;
  } catch (const Exception& e) {
    abandonAttempt();
    LYR_LOG_WARNING << "Attempt to write file " << state.path()
                    << " failed and will be retried: " << e.what();
    return LyrStatus::kIoError;
  }
}

void WriteCache::Implementation::WritebackWorker::cleanUp() {
  for (auto it = cache_.inodeStates_.begin(); it != cache_.inodeStates_.end();) {
    InodeWriteState& state = it->second;
    cache_.lockedWith(state);
    if (!state.inUse()) {
      // liveHandles_ holds bare addresses, so they must go before the state is erased, or they
      // would dangle.
      for (const WriteHandle& handle : state.handles()) {
        cache_.liveHandles_.erase(&handle);
      }
      it = cache_.inodeStates_.erase(it);
      cache_.waitersCv_.notify_all();
    } else {
      state.expireRecentWrites();
      ++it;
    }
  }
}

}  // namespace lyr
