// DataCacheBlock: one 64 KiB block of a chunk (chunk index, block index), the valid byte range
// [offsetInBlock, offsetInBlock + sizeInBlock) within it, its buffer and the BlockBufferPool the
// buffer is counted in. A Writable: a packet writer sends the valid bytes in place. Moved, never
// copied; not synchronised (one thread fills it, then it is only read while shared). Broken
// range or buffer invariants are fatal assertions. Counted under "objects.DataCacheBlock".
#pragma once

#include <cstdint>

#include "core/block_buffer.h"
#include "core/block_buffer_pool.h"
#include "core/stats_countable.h"
#include "core/writable.h"

namespace lyr {

class DataCacheBlock : public Writable, public StatsCountable<DataCacheBlock> {
 public:
  static constexpr const char* kTypeName = "DataCacheBlock";

  // A block without a buffer (allocate() gives it one later).
  DataCacheBlock(uint32_t chunkIndex, uint32_t blockIndex);
  // A block with a buffer acquired from `pool` and an empty range.
  DataCacheBlock(uint32_t chunkIndex, uint32_t blockIndex, BlockBufferPool& pool);
  // A block whose whole 64 KiB are the bytes of `filled` (an allocated buffer obtained elsewhere,
  // such as a received block borrowed under the rules of core/receive_area.h), which is now
  // counted in `pool`.
  DataCacheBlock(uint32_t chunkIndex, uint32_t blockIndex, BlockBufferPool& pool,
                 BlockBuffer&& filled);
  DataCacheBlock(DataCacheBlock&& other) noexcept;
  DataCacheBlock& operator=(DataCacheBlock&& other) noexcept;
  DataCacheBlock(const DataCacheBlock&) = delete;
  DataCacheBlock& operator=(const DataCacheBlock&) = delete;
  // Returns the buffer to its pool (or frees it when the block has no pool).
  ~DataCacheBlock() override;

  // Gives a block constructed without a buffer one from `pool`; the range is unchanged.
  void allocate(BlockBufferPool& pool);
  // The same with BlockBufferPool::acquireForOverwrite: the caller writes the whole buffer
  // before any byte of it is read.
  void allocateForOverwrite(BlockBufferPool& pool);

  const uint8_t* data() const override {
    return buffer.isAllocated() ? buffer.data() + offsetInBlock : nullptr;
  }
  uint32_t size() const override { return sizeInBlock; }

  // Whether a write of [offset, offset + size) may join the valid range (overlaps or touches
  // it, or the block is empty). The range must lie inside the block.
  bool canExpand(uint32_t offset, uint32_t size) const;
  // Copies `size` bytes to `offset` and widens the valid range; requires canExpand.
  void write(uint32_t offset, uint32_t size, const void* source);
  // Moves the buffer's accounting to `newPool`, which must differ from the current pool.
  void moveToPool(BlockBufferPool& newPool);
  // CRC of the valid bytes under the given polynomial code (throws for an unknown code).
  uint32_t crc(uint32_t polynomialCode) const;

  BlockBufferPool* pool() const { return pool_; }

  BlockBuffer buffer;
  uint32_t chunkIndex;
  uint32_t blockIndex;
  uint32_t offsetInBlock = 0;
  uint32_t sizeInBlock = 0;  // 0: no valid data

 private:
  void releaseBuffer();

  BlockBufferPool* pool_ = nullptr;  // set whenever the block holds a buffer
};

}  // namespace lyr
