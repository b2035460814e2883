#include "core/data_cache_block.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "core/crc32_engine.h"
#include "core/logging.h"

namespace lyr {
namespace {

// Copies of at least this many bytes go around this core's cache.
constexpr size_t kUncachedCopyMin = 4096;

// A block is filled once and read next by other threads (checksum, socket), so ordinary stores
// would only fetch every line of the buffer for ownership first; stores that go around the
// cache copy a whole block several times faster. Short copies stay ordinary.
void copyAroundCache(uint8_t* destination, const uint8_t* source, size_t size) {
#if defined(__x86_64__)
  if (size >= kUncachedCopyMin) {
    const size_t head = (16 - reinterpret_cast<uintptr_t>(destination) % 16) % 16;
    std::memcpy(destination, source, head);
    destination += head;
    source += head;
    size -= head;
    auto* to = reinterpret_cast<__m128i*>(destination);
    const auto* from = reinterpret_cast<const __m128i*>(source);
    const size_t groups = size / 64;
    for (size_t i = 0; i < groups; ++i, to += 4, from += 4) {
      const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
      const __m128i c = _mm_loadu_si128(from + 2), d = _mm_loadu_si128(from + 3);
      _mm_stream_si128(to, a);
      _mm_stream_si128(to + 1, b);
      _mm_stream_si128(to + 2, c);
      _mm_stream_si128(to + 3, d);
    }
    // The stores above are weakly ordered: they are all visible before the block is handed on.
    _mm_sfence();
    destination += groups * 64;
    source += groups * 64;
    size -= groups * 64;
  }
#endif
  std::memcpy(destination, source, size);
}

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
  return offset <= offsetInBlock + sizeInBlock && offset + size >= offsetInBlock;
}

void DataCacheBlock::write(uint32_t offset, uint32_t size, const void* source) {
  LYR_ASSERT(canExpand(offset, size));
  LYR_ASSERT(buffer.isAllocated());
  copyAroundCache(buffer.data() + offset, static_cast<const uint8_t*>(source), size);
  if (sizeInBlock == 0) {
    offsetInBlock = offset;
    sizeInBlock = size;
    return;
  }
  const uint32_t start = std::min(offsetInBlock, offset);
  const uint32_t end = std::max(offsetInBlock + sizeInBlock, offset + size);
  offsetInBlock = start;
  sizeInBlock = end - start;
}

void DataCacheBlock::moveToPool(BlockBufferPool& newPool) {
  LYR_ASSERT(pool_ != nullptr);
  // Locking one mutex twice would never finish; a block is never moved into its own pool.
  LYR_ASSERT(pool_ != &newPool);
  std::scoped_lock lock(newPool.mutex_, pool_->mutex_);
  newPool.countUpLocked();
  pool_->countDownLocked();
  pool_ = &newPool;
}

uint32_t DataCacheBlock::crc(uint32_t polynomialCode) const {
  return Crc32Engine::crc(data(), size(), polynomialCode);
}

}  // namespace lyr
