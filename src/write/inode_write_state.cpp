#include "write/inode_write_state.h"

#include <algorithm>

#include "config/configuration.h"
#include "core/logging.h"

namespace lyr {
namespace {

uint64_t softLimit() {
  return gConfiguration->writeBuffersInodeSizeSoftLimit.count();
}

std::chrono::microseconds holdTime() {
  return gConfiguration->maxChunkLockTime / 6;
}

}  // namespace

InodeWriteState::InodeWriteState(uint32_t inode, std::string path,
                                 std::condition_variable& waitersCv,
                                 std::condition_variable& workersCv, uint32_t& flushModeCount)
    : inode_(inode),
      path_(std::move(path)),
      waitersCv_(waitersCv),
      workersCv_(workersCv),
      holdTimer_(holdTime()),
      allowance_(softLimit()),
      flushModeCount_(flushModeCount) {}

InodeWriteState::~InodeWriteState() {
  if (hasFlushModeToken_) {
    --flushModeCount_;
  }
}

void InodeWriteState::notifyChange() {
  waitersCv_.notify_all();
  if (!needsAttention_) {
    needsAttention_ = true;
    if (!writebackInProgress_) {
      workersCv_.notify_one();
    }
  }
}

void InodeWriteState::updateFlushModeToken() {
  if (inFlushMode() && !hasFlushModeToken_) {
    hasFlushModeToken_ = true;
    ++flushModeCount_;
  } else if (!inFlushMode() && hasFlushModeToken_) {
    hasFlushModeToken_ = false;
    --flushModeCount_;
  }
}

uint64_t InodeWriteState::blocksInUse() const {
  const uint64_t processed = chunkWriter_ != nullptr
                                 ? static_cast<uint64_t>(chunkWriter_->blocksBeingProcessedCount())
                                 : 0;
  return blocksBuffered_.size() + processed;
}

void InodeWriteState::setStalled(bool stalled) {
  allowance_ = stalled ? gConfiguration->writeBuffersMaxSize.count()
                       : std::max(softLimit(), blocksInUse() * kLyrBlockSize);
  stalled_ = stalled;
  notifyChange();
}

bool InodeWriteState::beginMetadataOperation() {
  LYR_ASSERT(!isMetadataOperationInProgress_);
  isMetadataOperationInProgress_ = true;
  notifyChange();
  return skipMtimeUpdate_;
}

void InodeWriteState::endMetadataOperation() {
  LYR_ASSERT(isMetadataOperationInProgress_);
  isMetadataOperationInProgress_ = false;
  notifyChange();
}

void InodeWriteState::addReference(int delta) {
  referenceCounter_ += delta;
  LYR_ASSERT(referenceCounter_ >= 0);
  notifyChange();
}

DataCacheBlock& InodeWriteState::frontBlock() {
  LYR_ASSERT(!blocksBuffered_.empty());
  return blocksBuffered_.front();
}

void InodeWriteState::restartHoldTimer() {
  holdTimer_ = Deadline(holdTime());
}

void InodeWriteState::handleWritebackResult(LyrStatus status, int64_t retryTimeoutUs) {
  if (status != LyrStatus::kOk) {
    if (!retryWindow_.has_value()) {
      retryWindow_.emplace(std::chrono::microseconds(retryTimeoutUs));
      retryPause_.reset();
    } else if (!retryWindow_->expired()) {
      retryPause_.emplace(std::chrono::seconds(1));
    } else {
      setFatalError(status);
      return;
    }
  } else {
    retryWindow_.reset();
    retryPause_.reset();
  }
  writebackInProgress_ = false;
  if (!holdsData() && flushRequested_) {
    flushRequested_ = false;
    updateFlushModeToken();
  }
  notifyChange();
}

void InodeWriteState::setFatalError(LyrStatus status) {
  LYR_ASSERT(status != LyrStatus::kOk);
  dataLostStatus_ = status;
  for (WriteCache::WriteHandle& handle : handles_) {
    handle.unreportedLoss = status;
  }
  writebackInProgress_ = false;
  flushRequested_ = false;
  updateFlushModeToken();
  if (recentWrites_.has_value()) {
    recentWrites_->drop();
  }
  retryWindow_.reset();
  retryPause_.reset();
  notifyChange();
}

void InodeWriteState::dropBufferedBlocks() {
  LYR_ASSERT(chunkWriter_ == nullptr);
  blocksBuffered_.clear();
  currentBlock_ = nullptr;
  maxBufferedEnd_ = 0;
  notifyChange();
}

}  // namespace lyr
