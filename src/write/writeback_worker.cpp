#include <algorithm>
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

template <class F>
auto WriteCache::Implementation::WritebackWorker::underMetadataOperation(
    InodeWriteState& state, std::unique_lock<std::mutex>& lock, F&& operation) {
  const bool keepMtime = state.beginMetadataOperation();
  lock.unlock();
  auto end = [&] {
    lock.lock();
    state.endMetadataOperation();
  };
  try {
    if constexpr (std::is_void_v<decltype(operation(keepMtime))>) {
      operation(keepMtime);
      end();
    } else {
      auto result = operation(keepMtime);
      end();
      return result;
    }
  } catch (...) {
    end();
    throw;
  }
}

WriteCache::Implementation::WritebackWorker::WritebackWorker(Implementation& cache)
    : cache_(cache), thread_([this] { run(); }) {}

void WriteCache::Implementation::WritebackWorker::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void WriteCache::Implementation::WritebackWorker::run() {
  std::unique_lock lock(cache_.mutex_);
  for (;;) {
    try {
      if (!lock.owns_lock()) {
        lock.lock();
      }
      if (cache_.shutdown_ && cache_.inodeStates_.empty()) {
        return;
      }
      const bool attention = std::any_of(
          cache_.inodeStates_.begin(), cache_.inodeStates_.end(), [](const auto& entry) {
            return entry.second.awaitsWorker();
          });
      if (!attention) {
        const int64_t waitUs = std::min<int64_t>(maxChunkLockTimeUs() / 12, kIdleWaitMaxUs);
        cache_.workersCv_.wait_for(lock, std::chrono::microseconds(waitUs));
        if (cache_.inodeStates_.empty()) {
          continue;
        }
      }
      // A visit may release the lock; the visited state cannot disappear meanwhile, and map
      // iterators of other states survive their neighbours' erasure.
      for (auto it = cache_.inodeStates_.begin(); it != cache_.inodeStates_.end(); ++it) {
        processInode(it->second, lock);
      }
      cleanUp();
    } catch (...) {
      LYR_LOG_ERROR << "Unexpected exception in WritebackWorker thread: "
                    << exceptionMessage(std::current_exception());
      // Pause without the lock, so that writers and the other workers go on.
      if (lock.owns_lock()) {
        lock.unlock();
      }
      std::this_thread::sleep_for(kPauseAfterUnexpectedFailure);
    }
  }
}

void WriteCache::Implementation::WritebackWorker::processInode(InodeWriteState& state,
                                                               std::unique_lock<std::mutex>& lock) {
  if (state.writebackInProgress()) {
    return;
  }
  state.takeAttention();
  if (state.retryPaused() || !state.holdsData()) {
    return;
  }
  if (state.lostStatus() != LyrStatus::kOk) {
    if (state.chunkWriter() != nullptr) {
      unlockLostChunk(state, lock);
    }
    declareLoss(state);
    return;
  }
  if (const std::shared_ptr<ChunkWriter>& writer = state.chunkWriter()) {
    feedChunkWriter(state);
    if (!writer->hasStripesToWrite() && !writer->isAddingDataFinished()) {
      return;
    }
  } else if (state.bufferedBlocks().empty() || state.holdsFrontBlock()) {
    return;
  }

  state.startWriteback();
  try {
    const LyrStatus status = writeInode(state, lock);
    state.writebackDone(status, gConfiguration->writeRetryTimeout.count());
  } catch (const LyrError& e) {
    // A refusal by the master: the data cannot be written.
    state.markLost(e.status());
  } catch (...) {
    // Leave the inode to the next visit rather than owned by nobody.
    if (!lock.owns_lock()) {
      lock.lock();
    }
    state.writebackAborted();
    throw;
  }
  if (state.lostStatus() != LyrStatus::kOk) {
    declareLoss(state);
  }
}

void WriteCache::Implementation::WritebackWorker::unlockLostChunk(
    InodeWriteState& state, std::unique_lock<std::mutex>& lock) {
  state.startWriteback();
  std::shared_ptr<ChunkWriter> writer = state.chunkWriter();
  underMetadataOperation(state, lock, [&](bool keepMtime) {
    try {
      writer->unlockChunk(keepMtime);
    } catch (const Exception& e) {
      LYR_LOG_WARNING << "Failed to unlock chunk in file " << state.path() << ": " << e.what();
    } catch (const LyrError& e) {
      LYR_LOG_WARNING << "Failed to unlock chunk in file " << state.path() << ": "
                      << statusMessage(e.status());
    }
  });
  state.dropChunkWriter();
  writer.reset();  // releases the blocks it still held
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

void WriteCache::Implementation::WritebackWorker::feedChunkWriter(InodeWriteState& state) {
  ChunkWriter& writer = *state.chunkWriter();
  auto finishOrWait = [&] {
    const int64_t maxLock = maxChunkLockTimeUs();
    if (writer.timeSinceLastBlock() > maxLock / 4 || writer.lockAge() > maxLock) {
      writer.finishAddingData();
    }
  };
  auto listEmpty = [&] {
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
  if (state.bufferedBlocks().empty()) {
    listEmpty();
  } else if (state.frontBlock().chunkIndex == writer.chunkIndex()) {
    finishOrWait();
  } else {
    writer.finishAddingData();
  }
}

void WriteCache::Implementation::WritebackWorker::runSession(InodeWriteState& state,
                                                             ChunkWriter& writer,
                                                             std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  ChunkWriter::Session session(writer);
  Stopwatch progress;
  const int64_t stallThresholdUs = gConfiguration->csWriteStallThreshold.count();
  for (;;) {
    if (!writer.isAddingDataFinished()) {
      lock.lock();
      feedChunkWriter(state);
      lock.unlock();
    }
    if (session.isFinished()) {
      break;
    }
    session.makeProgress(kSessionStepTimeoutUs, Deadline(kSessionStepDeadline));
    lock.lock();
    if (session.madeProgress()) {
      progress.reset();
      state.markFlowing();
    } else if (progress.elapsedUs() > stallThresholdUs) {
      state.markStalled();
    }
    lock.unlock();
  }
  lock.lock();
}

LyrStatus WriteCache::Implementation::WritebackWorker::writeInode(
    InodeWriteState& state, std::unique_lock<std::mutex>& lock) {
  ScopedGaugeIncrement active(activeWritebackThreads());
  std::shared_ptr<ChunkWriter> writer = state.chunkWriter();
  // A failed attempt leaves the writer and its stripes for the next one, which locks again.
  auto abandonAttempt = [&] {
    if (writer != nullptr) {
      writer->markChunkUnlocked();
    }
    if (!lock.owns_lock()) {
      lock.lock();
    }
  };
  try {
    const uint32_t chunkIndex =
        writer != nullptr ? writer->chunkIndex() : state.frontBlock().chunkIndex;
    underMetadataOperation(state, lock, [&](bool keepMtime) {
      if (writer != nullptr) {
        writer->lockChunk(keepMtime);
      } else {
        writer = std::make_shared<ChunkWriter>(cache_.masterClient_, state.inode(), chunkIndex, 0,
                                               keepMtime);
      }
    });
    if (state.chunkWriter() == nullptr) {
      state.attachChunkWriter(writer);
    }
    runSession(state, *writer, lock);
    if (writer->isReadyToUnlock()) {
      const uint64_t end = underMetadataOperation(
          state, lock, [&](bool keepMtime) { return writer->unlockChunk(keepMtime); });
      state.chunkUnlocked(end);
    }
    return LyrStatus::kOk;
  } catch (const LyrError& e) {
    abandonAttempt();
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
    if (!state.inUse()) {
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
