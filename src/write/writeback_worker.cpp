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
            return entry.second.needsAttention_ && !entry.second.writebackInProgress_;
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

bool WriteCache::Implementation::WritebackWorker::holdsFrontBlock(InodeWriteState& state) const {
  const DataCacheBlock& front = state.frontBlock();
  return !state.inFlushMode() && state.referenceCounter_ != 0 &&
         (state.waitingWriters_ <= 0 || state.blocksBuffered_.size() <= 1) &&
         !state.holdTimer_.expired() && front.sizeInBlock != kLyrBlockSize &&
         &front == state.currentBlock_;
}

void WriteCache::Implementation::WritebackWorker::processInode(InodeWriteState& state,
                                                               std::unique_lock<std::mutex>& lock) {
  if (state.writebackInProgress_) {
    return;
  }
  state.needsAttention_ = false;
  if (state.retryPause_.has_value() && !state.retryPause_->expired()) {
    return;
  }
  if (!state.holdsData()) {
    return;
  }
  if (state.dataLostStatus_ != LyrStatus::kOk) {
    if (state.chunkWriter_ != nullptr) {
      unlockLostChunk(state, lock);
    }
    declareLoss(state);
    return;
  }
  if (state.chunkWriter_ != nullptr) {
    feedChunkWriter(state);
    if (!state.chunkWriter_->hasStripesToWrite() && !state.chunkWriter_->isAddingDataFinished()) {
      return;
    }
  } else if (state.blocksBuffered_.empty() || holdsFrontBlock(state)) {
    return;
  }

  state.writebackInProgress_ = true;
  state.notifyChange();
  try {
    const LyrStatus status = writeInode(state, lock);
    state.handleWritebackResult(status, gConfiguration->writeRetryTimeout.count());
  } catch (const LyrError& e) {
    // A refusal by the master: the data cannot be written.
    state.setFatalError(e.status());
  } catch (...) {
    // Leave the inode to the next visit rather than owned by nobody.
    if (!lock.owns_lock()) {
      lock.lock();
    }
    state.writebackInProgress_ = false;
    state.notifyChange();
    throw;
  }
  if (state.dataLostStatus_ != LyrStatus::kOk) {
    declareLoss(state);
  }
}

void WriteCache::Implementation::WritebackWorker::unlockLostChunk(
    InodeWriteState& state, std::unique_lock<std::mutex>& lock) {
  state.writebackInProgress_ = true;
  state.notifyChange();
  std::shared_ptr<ChunkWriter> writer = state.chunkWriter_;
  underMetadataOperation(state, lock, [&](bool keepMtime) {
    try {
      writer->unlockChunk(keepMtime);
    } catch (const Exception& e) {
      LYR_LOG_WARNING << "Failed to unlock chunk in file " << state.path_ << ": " << e.what();
    } catch (const LyrError& e) {
      LYR_LOG_WARNING << "Failed to unlock chunk in file " << state.path_ << ": "
                      << statusMessage(e.status());
    }
  });
  state.chunkWriter_.reset();
  writer.reset();  // releases the blocks it still held
  if (state.blocksBuffered_.empty()) {
    state.maxBufferedEnd_ = 0;
  }
  state.notifyChange();
  state.handleWritebackResult(state.dataLostStatus_, gConfiguration->writeRetryTimeout.count());
}

void WriteCache::Implementation::WritebackWorker::declareLoss(InodeWriteState& state) {
  if (state.chunkWriter_ != nullptr) {
    return;  // its chunk is unlocked first, on a later visit
  }
  LYR_LOG_ERROR << "Data was permanently lost when writing file " << state.path_ << ": "
                << statusMessage(state.dataLostStatus_);
  state.dropBufferedBlocks();
}

void WriteCache::Implementation::WritebackWorker::feedChunkWriter(InodeWriteState& state) {
  ChunkWriter& writer = *state.chunkWriter_;
  auto finishOrWait = [&] {
    const int64_t maxLock = maxChunkLockTimeUs();
    if (writer.timeSinceLastBlock() > maxLock / 4 || writer.lockAge() > maxLock) {
      writer.finishAddingData();
    }
  };
  auto listEmpty = [&] {
    if (state.inFlushMode() || state.referenceCounter_ == 0) {
      writer.finishAddingData();
      return;
    }
    finishOrWait();
  };
  while (writer.wantsMoreData()) {
    if (state.blocksBuffered_.empty()) {
      listEmpty();
      return;
    }
    if (state.frontBlock().chunkIndex != writer.chunkIndex()) {
      writer.finishAddingData();
      return;
    }
    if (holdsFrontBlock(state)) {
      finishOrWait();
      return;
    }
    DataCacheBlock block = std::move(state.blocksBuffered_.front());
    if (state.currentBlock_ == &state.blocksBuffered_.front()) {
      state.currentBlock_ = nullptr;
    }
    state.blocksBuffered_.pop_front();
    state.restartHoldTimer();
    state.notifyChange();
    writer.addBlock(std::move(block));
  }
  if (state.blocksBuffered_.empty()) {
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
      if (state.stalled_) {
        state.setStalled(false);
      }
    } else if (progress.elapsedUs() > stallThresholdUs && !state.stalled_) {
      state.setStalled(true);
    }
    lock.unlock();
  }
  lock.lock();
}

LyrStatus WriteCache::Implementation::WritebackWorker::writeInode(
    InodeWriteState& state, std::unique_lock<std::mutex>& lock) {
  ScopedGaugeIncrement active(activeWritebackThreads());
  std::shared_ptr<ChunkWriter> writer = state.chunkWriter_;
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
        writer = std::make_shared<ChunkWriter>(cache_.masterClient_, state.inode_, chunkIndex, 0,
                                               keepMtime);
      }
    });
    if (state.chunkWriter_ == nullptr) {
      state.chunkWriter_ = writer;
      state.notifyChange();
    }
    runSession(state, *writer, lock);
    if (writer->isReadyToUnlock()) {
      const uint64_t end = underMetadataOperation(
          state, lock, [&](bool keepMtime) { return writer->unlockChunk(keepMtime); });
      state.knownFileLength_ = std::max(state.knownFileLength_, end);
      state.chunkWriter_.reset();
      if (state.blocksBuffered_.empty()) {
        state.maxBufferedEnd_ = 0;
      }
      state.notifyChange();
    }
    return LyrStatus::kOk;
  } catch (const LyrError& e) {
    abandonAttempt();
    if (isTemporaryStatus(e.status())) {
      LYR_LOG_WARNING << "Writing file " << state.path_
                      << " temporarily not possible and will be retried ("
                      << statusMessage(e.status()) << ")";
      if (!state.stalled_) {
        state.setStalled(true);
      }
      return e.status();
    }
    LYR_LOG_ERROR << "Writing file " << state.path_
                  << " refused by the master server: " << statusMessage(e.status());
    throw;
  } catch (const Exception& e) {
    abandonAttempt();
    LYR_LOG_WARNING << "Attempt to write file " << state.path_
                    << " failed and will be retried: " << e.what();
    return LyrStatus::kIoError;
  }
}

void WriteCache::Implementation::WritebackWorker::cleanUp() {
  for (auto it = cache_.inodeStates_.begin(); it != cache_.inodeStates_.end();) {
    InodeWriteState& state = it->second;
    if (!state.holdsData() && state.referenceCounter_ <= 0 && state.flushWaiters_ == 0 &&
        !state.writebackInProgress_) {
      for (const WriteHandle& handle : state.handles_) {
        cache_.liveHandles_.erase(&handle);
      }
      it = cache_.inodeStates_.erase(it);
      cache_.waitersCv_.notify_all();
    } else {
      if (state.recentWrites_.has_value()) {
        state.recentWrites_->removeExpired();
      }
      ++it;
    }
  }
}

}  // namespace lyr
