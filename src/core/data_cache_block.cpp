/*
 * Manages one cache block's buffer, its valid byte range and the pool that counts the buffer. A
 * buffer comes from a constructor or an allocate call, write fills it while keeping the valid
 * bytes contiguous, and releaseBuffer hands it back on destruction or assignment. The buffer and
 * pool_ have to change together, or a buffer would be returned to a pool that never counted it.
 */
#include "core/data_cache_block.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/crc32_engine.h"
#include "core/logging.h"

namespace lyr {
namespace {

// Publish the live-object counters (at 0) before any block exists.
[[maybe_unused]] const bool kCountersBound = [] {
  StatsCountable<BlockBuffer>::classCounter();
  StatsCountable<DataCacheBlock>::classCounter();
  StatsCountable<Pool<BlockBuffer>::ItemEntry>::classCounter();
  return true;
}();

}  // namespace

DataCacheBlock::DataCacheBlock(uint32_t chunkIndex, uint32_t blockIndex)
    : buffer(BlockBuffer::unallocated()), chunkIndex(chunkIndex), blockIndex(blockIndex) {}

DataCacheBlock::DataCacheBlock(uint32_t chunkIndex, uint32_t blockIndex, BlockBufferPool& pool)
    : buffer(pool.acquire()), chunkIndex(chunkIndex), blockIndex(blockIndex), pool_(&pool) {
  LYR_ASSERT(buffer.isAllocated());
}

DataCacheBlock::DataCacheBlock(uint32_t chunkIndex, uint32_t blockIndex, BlockBufferPool& pool,
                               BlockBuffer&& filled)
    : buffer(pool.adopt(std::move(filled))),
      chunkIndex(chunkIndex),
      blockIndex(blockIndex),
      sizeInBlock(kLyrBlockSize),
      pool_(&pool) {}

// The source keeps its indices, range and pool pointer and gives up only its buffer, so it should
// not be read as an empty block afterwards.
DataCacheBlock::DataCacheBlock(DataCacheBlock&& other) noexcept
    : Writable(),
      StatsCountable<DataCacheBlock>(std::move(other)),
      buffer(std::move(other.buffer)),
      chunkIndex(other.chunkIndex),
      blockIndex(other.blockIndex),
      offsetInBlock(other.offsetInBlock),
      sizeInBlock(other.sizeInBlock),
      pool_(other.pool_) {}

DataCacheBlock& DataCacheBlock::operator=(DataCacheBlock&& other) noexcept {
  if (this != &other) {
    // The old buffer must go back before pool_ is overwritten, or it would be released to the
    // other block's pool. Without the self-assignment test this would discard the block's own
    // data.
    releaseBuffer();
    buffer = std::move(other.buffer);
    chunkIndex = other.chunkIndex;
    blockIndex = other.blockIndex;
    offsetInBlock = other.offsetInBlock;
    sizeInBlock = other.sizeInBlock;
    pool_ = other.pool_;
  }
  return *this;
}

DataCacheBlock::~DataCacheBlock() {
  releaseBuffer();
}

void DataCacheBlock::releaseBuffer() {
  if (!buffer.isAllocated()) {
    return;
  }
  if (pool_ != nullptr) {
    pool_->release(std::move(buffer));
  } else {
    BlockBuffer freed(std::move(buffer));
  }
}

void DataCacheBlock::allocate(BlockBufferPool& pool) {
  // Overwriting a held buffer would bypass its release to the pool.
  LYR_ASSERT(!buffer.isAllocated());
  buffer = pool.acquire();
  pool_ = &pool;
}

void DataCacheBlock::allocateForOverwrite(BlockBufferPool& pool) {
  LYR_ASSERT(!buffer.isAllocated());
  buffer = pool.acquireForOverwrite();
  pool_ = &pool;
}

bool DataCacheBlock::canExpand(uint32_t offset, uint32_t size) const {
  // Checked without forming offset + size, which could wrap in 32 bits.
  LYR_ASSERT(offset <= kLyrBlockSize && size <= kLyrBlockSize - offset);
  if (sizeInBlock == 0) {
    return true;
  }
  // With valid bytes [100, 200), a write at 200 touches the range and is accepted; one at 201
  // would leave a gap of unwritten bytes counted as valid.
  return offset <= offsetInBlock + sizeInBlock && offset + size >= offsetInBlock;
}

void DataCacheBlock::write(uint32_t offset, uint32_t size, const void* source) {
  LYR_ASSERT(canExpand(offset, size));
  LYR_ASSERT(buffer.isAllocated());
  std::memcpy(buffer.data() + offset, source, size);
  if (sizeInBlock == 0) {
    offsetInBlock = offset;
    sizeInBlock = size;
    return;
  }
  const uint32_t start = std::min(offsetInBlock, offset);
  // Both ends are computed before either field changes. Valid bytes [100, 200) and a write of
  // [150, 260) give start 100, end 260 and size 160.
  const uint32_t end = std::max(offsetInBlock + sizeInBlock, offset + size);
  offsetInBlock = start;
  sizeInBlock = end - start;
}

void DataCacheBlock::moveToPool(BlockBufferPool& newPool) {
  LYR_ASSERT(pool_ != nullptr);
  // Locking one mutex twice would never finish; a block is never moved into its own pool.
  LYR_ASSERT(pool_ != &newPool);
  // Both pools stay locked across the two counts, so no holder of either lock sees the buffer
  // counted twice or not at all. The bytes themselves do not move.
  MutexPairLock lock(newPool.mutex_, pool_->mutex_);
  newPool.countUpLocked(buffer.isBorrowed());
  pool_->countDownLocked(buffer.isBorrowed());
  pool_ = &newPool;
}

uint32_t DataCacheBlock::crc(uint32_t polynomialCode) const {
  // An empty block has size 0, so its data pointer, possibly null, is not read and the CRC is 0.
  return Crc32Engine::crc(data(), size(), polynomialCode);
}

}  // namespace lyr
