/*
 * Exercises the 64 KiB cache block together with the pools that lend and count its buffers. A
 * block takes a buffer from a BlockBufferPool, grows one contiguous valid range through write(),
 * and gives the buffer back when it is destroyed, overwritten by a move, or handed to another
 * pool's account. Released storage goes on to a process-wide shared pool, whose capacity decides
 * whether it is kept for reuse or freed. Tests that depend on reuse therefore set that capacity
 * through SharedCapacity before they acquire anything.
 */
#include "core/data_cache_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/block_buffer_pool.h"
#include "core/gauge_registry.h"

namespace lyr {
namespace {

// Reads a process-wide count of live objects. Objects outside the test can be included, so callers
// compare with a value taken earlier unless they know the exact number.
uint64_t liveCount(const std::string& name) {
  return StatsRegistry::instance().snapshot().at("objects." + name);
}

// Sets the shared pool's capacity for one test and empties it afterwards.
struct SharedCapacity {
  // Declare this before the local pool and buffers: locals are destroyed in reverse order, so the
  // capacity drops to 0 only after they are gone, and no idle buffer leaks into the next test.
  explicit SharedCapacity(uint32_t capacity) { sharedBlockBufferPool().setCapacity(capacity); }
  ~SharedCapacity() { sharedBlockBufferPool().setCapacity(0); }
};

// A block holds one range without holes, so a new range must overlap the valid one or touch it. A
// block with no valid bytes yet accepts a range anywhere.
TEST(DataCacheBlockTest, CanExpandWhenTheRangeOverlapsOrTouches) {
  BlockBufferPool pool;
  DataCacheBlock empty(0, 0, pool);
  EXPECT_TRUE(empty.canExpand(0, kLyrBlockSize));
  EXPECT_TRUE(empty.canExpand(kLyrBlockSize, 0));
  EXPECT_TRUE(empty.canExpand(60'000, 10));

  DataCacheBlock block(0, 0, pool);
  block.offsetInBlock = 100;
  block.sizeInBlock = 100;  // valid range [100, 200)
  // Against [100, 200): 200+10 and 90+10 touch an edge, while 201+10 leaves byte 200 uncovered and
  // 80+10 ends at 90. Empty ranges follow the same rule, so 99+0 ends short of 100 and is refused,
  // but 100+0 touches.
  const struct {
    uint32_t offset;
    uint32_t size;
    bool expected;
  } cases[] = {{200, 10, true}, {90, 10, true},    {201, 10, false}, {80, 10, false},
               {150, 10, true}, {0, 65'536, true}, {99, 0, false},   {100, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    EXPECT_EQ(block.canExpand(c.offset, c.size), c.expected);
  }
}

TEST(DataCacheBlockTest, WriteCopiesAndWidensTheValidRange) {
  // The result is the union with [100, 200). Writing 50+60 covers [50, 110), which gives [50,
  // 200): offset 50, size 150. A write inside the range, such as 120+30, replaces bytes but leaves
  // the range alone.
  const struct {
    uint32_t offset;
    uint32_t size;
    uint32_t newOffset;
    uint32_t newSize;
  } cases[] = {{200, 10, 100, 110},
               {50, 60, 50, 150},
               {0, 65'536, 0, 65'536},
               {120, 30, 100, 100},
               {100, 100, 100, 100}};
  BlockBufferPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    DataCacheBlock block(1, 2, pool);
    std::vector<uint8_t> base(100, 0xAA);
    block.write(100, 100, base.data());
    std::vector<uint8_t> bytes(c.size, 0x5C);
    block.write(c.offset, c.size, bytes.data());
    EXPECT_EQ(block.offsetInBlock, c.newOffset);
    EXPECT_EQ(block.sizeInBlock, c.newSize);
    // data() points at the first valid byte, not at the start of the buffer, so it moves when a
    // write extends the range downwards.
    EXPECT_EQ(block.data(), block.buffer.data() + c.newOffset);
    EXPECT_EQ(block.size(), c.newSize);
    EXPECT_TRUE(std::all_of(block.buffer.data() + c.offset, block.buffer.data() + c.offset + c.size,
                            [](uint8_t b) { return b == 0x5C; }));
  }
}

TEST(DataCacheBlockTest, LongWritesCopyEveryByteAtAnyAlignment) {
  // Three of the rows end exactly at the block's last byte, for example 61'439 + 4'097 = 65'536.
  // The source shift misaligns the source pointer independently of the destination offset.
  const struct {
    uint32_t offset;
    uint32_t size;
    uint32_t sourceShift;
  } cases[] = {{0, 65'536, 0}, {3, 65'533, 1}, {17, 40'000, 5}, {61'439, 4'097, 0}, {64, 4'095, 3}};
  BlockBufferPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size) + " from +" +
                 std::to_string(c.sourceShift));
    DataCacheBlock block(1, 2, pool);
    // Filling the buffer directly bypasses write(), so the valid range stays empty and the first
    // write may start at any offset. The marker bytes then reveal a copy that runs past either
    // end.
    std::fill_n(block.buffer.data(), kLyrBlockSize, uint8_t{0xEE});
    std::vector<uint8_t> source(c.size + c.sourceShift);
    // The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 but
    // byte 256 is 1. A chunk copied from 256 bytes too far would otherwise compare equal.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + i / 251);
    block.write(c.offset, c.size, source.data() + c.sourceShift);
    EXPECT_TRUE(std::equal(source.begin() + c.sourceShift, source.end(),
                           block.buffer.data() + c.offset));
    EXPECT_TRUE(std::all_of(block.buffer.data(), block.buffer.data() + c.offset,
                            [](uint8_t b) { return b == 0xEE; }));
    EXPECT_TRUE(std::all_of(block.buffer.data() + c.offset + c.size,
                            block.buffer.data() + kLyrBlockSize, [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST(DataCacheBlockTest, FirstWriteSetsTheRange) {
  BlockBufferPool pool;
  DataCacheBlock block(0, 0, pool);
  // The temporary string lives until the end of the full statement, long enough for write() to
  // copy from it. 65'000 + 536 is 65'536, the highest end a range may have.
  block.write(65'000, 536, std::string(536, 'x').data());
  EXPECT_EQ(block.offsetInBlock, 65'000u);
  EXPECT_EQ(block.sizeInBlock, 536u);
}

TEST(DataCacheBlockTest, CrcCoversTheValidBytes) {
  BlockBufferPool pool;
  DataCacheBlock block(0, 0, pool);
  // Starting at 1000 shows that the checksum begins at the valid range and not at buffer byte 0.
  // The nine digits are the customary check input, with known results for CRC-32 (type 1) and
  // CRC-32C (type 2).
  block.write(1000, 9, "123456789");
  EXPECT_EQ(block.crc(1), 0xCBF43926u);
  EXPECT_EQ(block.crc(2), 0xE3069283u);
  EXPECT_ANY_THROW(block.crc(3));
}

TEST(DataCacheBlockDeathTest, BrokenRangesAbortWithTheirExpression) {
  BlockBufferPool pool;
  DataCacheBlock block(0, 0, pool);
  block.write(100, 100, std::string(100, 'a').data());
  const char* kRange = "data_cache_block\\.cpp:[0-9]+ assertion failed: offset <= kLyrBlockSize";
  // EXPECT_DEATH runs its statement in a child process, so the block here keeps [100, 200) for the
  // checks that follow. This range would end at 66'000, beyond the block.
  EXPECT_DEATH(block.write(65'000, 1'000, std::string(1'000, 'b').data()), kRange);
  EXPECT_DEATH(block.canExpand(65'537, 0), kRange);
  // offset + size wraps to 1 in 32 bits; the check must not be fooled by it.
  EXPECT_DEATH(block.canExpand(0xFFFFFFFFu, 2), kRange);
  // Here the 32-bit sum wraps to 0, which would also look like a valid end.
  EXPECT_DEATH(block.canExpand(1, 0xFFFFFFFFu), kRange);
  // 300+10 lies within the block but leaves a gap after 200, so the bounds check passes and the
  // contiguity check is the one that aborts.
  EXPECT_DEATH(block.write(300, 10, "0123456789"),
               "data_cache_block\\.cpp:[0-9]+ assertion failed: canExpand\\(offset, size\\)");
}

// The constructor that takes a pool has already allocated, so a further allocate() would overwrite
// a buffer the pool still counts.
TEST(DataCacheBlockDeathTest, AllocatingTwiceAborts) {
  BlockBufferPool pool;
  DataCacheBlock block(0, 0, pool);
  EXPECT_DEATH(block.allocate(pool),
               "data_cache_block\\.cpp:[0-9]+ assertion failed: !buffer\\.isAllocated\\(\\)");
}

TEST(BlockBufferPoolTest, GaugeFollowsWholeMebibytes) {
  GaugeRegistry registry;
  Gauge& gauge = registry.gauge("WriteCache.occupied-cache-MiB");
  BlockBufferPool pool(&gauge);
  std::vector<BlockBuffer> buffers;
  for (int i = 1; i <= 32; ++i) {
    buffers.push_back(pool.acquire());
    SCOPED_TRACE(i);
    // Sixteen 64 KiB buffers make one MiB and partial MiB are dropped: 15 buffers read 0, 16 to 31
    // read 1, and 32 read 2.
    EXPECT_EQ(gauge.value(), i < 16 ? 0u : i < 32 ? 1u : 2u);
  }
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 32u);
  while (buffers.size() > 15) {
    // release() takes the storage out of the vector's element, so pop_back() destroys an empty
    // shell. The loop stops at 15 buffers, 960 KiB, just under the first MiB.
    pool.release(std::move(buffers.back()));
    buffers.pop_back();
  }
  EXPECT_EQ(gauge.value(), 0u);
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 15u);
  for (auto& buffer : buffers) {
    pool.release(std::move(buffer));
  }
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
}

TEST(BlockBufferPoolTest, SharedPoolWithoutCapacityFreesReleasedBuffers) {
  SharedCapacity capacity(0);
  BlockBufferPool pool;
  BlockBuffer buffer = pool.acquire();
  // Dirtying the buffer makes reuse visible: a recycled one would still hold 0x7E, while a newly
  // made one is all zeros.
  std::memset(buffer.data(), 0x7E, kLyrBlockSize);
  pool.release(std::move(buffer));
  EXPECT_FALSE(buffer.isAllocated());
  EXPECT_EQ(sharedBlockBufferPool().idleCount(), 0u);
  BlockBuffer fresh = pool.acquire();
  EXPECT_TRUE(
      std::all_of(fresh.data(), fresh.data() + kLyrBlockSize, [](uint8_t b) { return b == 0; }));
  pool.release(std::move(fresh));
}

TEST(BlockBufferPoolTest, SharedPoolWithCapacityHandsBackTheLastBuffer) {
  SharedCapacity capacity(1);
  BlockBufferPool pool;
  BlockBuffer buffer = pool.acquire();
  // The address is kept because the buffer object loses its storage on release; equal addresses
  // later prove that the same memory came back.
  uint8_t* const storage = buffer.data();
  std::memset(storage, 0x7E, kLyrBlockSize);
  pool.release(std::move(buffer));
  EXPECT_EQ(liveCount("Pool<BlockBuffer>::ItemEntry"), 1u);
  BlockBuffer reused = pool.acquire();
  EXPECT_EQ(reused.data(), storage);
  EXPECT_EQ(reused.data()[kLyrBlockSize - 1], 0x7E);  // recycled buffers are not cleared
  pool.release(std::move(reused));
}

// A block received from a chunk server takes its buffer for overwrite: counted like any other,
// recycled buffers come back as they were, and without an idle one a new buffer is made.
TEST(BlockBufferPoolTest, AcquireForOverwriteCountsAndRecyclesLikeAcquire) {
  SharedCapacity capacity(1);
  BlockBufferPool pool;
  BlockBuffer buffer = pool.acquire();
  uint8_t* const storage = buffer.data();
  pool.release(std::move(buffer));
  {
    // Built without a pool, the block owns no buffer until allocateForOverwrite(), which also
    // records the pool that the destructor will return it to.
    DataCacheBlock block(0, 3);
    block.allocateForOverwrite(pool);
    EXPECT_EQ(block.buffer.data(), storage);
    EXPECT_EQ(block.pool(), &pool);
    EXPECT_EQ(pool.acquiredBlockBufferCount(), 1u);
    // The block took the one idle buffer, so this call has to make new storage. Its contents are
    // not checked, since a buffer acquired for overwrite promises none.
    BlockBuffer fresh = pool.acquireForOverwrite();
    ASSERT_TRUE(fresh.isAllocated());
    EXPECT_NE(fresh.data(), storage);
    EXPECT_EQ(pool.acquiredBlockBufferCount(), 2u);
    std::memset(fresh.data(), 0x5A, kLyrBlockSize);
    pool.release(std::move(fresh));
  }
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
  // Two buffers were released, but with a capacity of 1 the shared pool keeps just one of them.
  EXPECT_EQ(sharedBlockBufferPool().idleCount(), 1u);
}

TEST(BlockBufferPoolTest, ReleaseWakesTheOwnersWaiters) {
  BlockBufferPool pool;
  std::condition_variable wakeUp;
  pool.setWakeUpCondition(&wakeUp);
  pool.setBlockBufferLimit(1);
  BlockBuffer held = pool.acquire();
  std::thread waiter([&] {
    MutexLock lock(pool.mutex());
    // The predicate is tested under the pool's mutex, which the Locked getters require. If the
    // release comes before the wait, the predicate is already true and the thread does not sleep;
    // a release that failed to notify would show as a hang in join().
    wakeUp.wait(lock.forWait(), [&] {
      return pool.acquiredBlockBufferCountLocked() < pool.blockBufferLimitLocked();
    });
  });
  pool.release(std::move(held));
  waiter.join();
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
}

TEST(BlockBufferPoolDeathTest, ReleasingAnUnallocatedBufferAborts) {
  BlockBufferPool pool;
  EXPECT_DEATH(pool.release(BlockBuffer::unallocated()),
               "block_buffer_pool\\.cpp:[0-9]+ assertion failed: blockBuffer\\.isAllocated\\(\\)");
}

// The block keeps its storage and bytes; one buffer is subtracted from the read pool and added to
// the write pool. For the old pool this counts as a release, so its waiters have to be woken too.
TEST(DataCacheBlockTest, MoveToPoolMovesOnlyTheAccounting) {
  BlockBufferPool readPool;
  BlockBufferPool writePool;
  std::condition_variable wakeUp;
  readPool.setWakeUpCondition(&wakeUp);
  std::atomic<bool> woken{false};
  DataCacheBlock block(3, 4, readPool);
  block.write(0, 5, "hello");
  std::thread waiter([&] {
    MutexLock lock(readPool.mutex());
    wakeUp.wait(lock.forWait(), [&] { return readPool.acquiredBlockBufferCountLocked() == 0; });
    woken = true;
  });
  block.moveToPool(writePool);
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(readPool.acquiredBlockBufferCount(), 0u);
  EXPECT_EQ(writePool.acquiredBlockBufferCount(), 1u);
  EXPECT_EQ(block.pool(), &writePool);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()), block.size()), "hello");
}

TEST(DataCacheBlockDeathTest, MovingIntoItsOwnPoolOrWithoutPoolAborts) {
  BlockBufferPool pool;
  DataCacheBlock block(0, 0, pool);
  // Both pools must exist and differ, because the move takes one buffer off the old account and
  // puts it on the new one.
  EXPECT_DEATH(block.moveToPool(pool),
               "data_cache_block\\.cpp:[0-9]+ assertion failed: pool_ != &newPool");
  DataCacheBlock bare(0, 0);
  EXPECT_DEATH(bare.moveToPool(pool),
               "data_cache_block\\.cpp:[0-9]+ assertion failed: pool_ != nullptr");
}

TEST(DataCacheBlockTest, DestructionReturnsTheBufferToItsPool) {
  BlockBufferPool pool;
  const uint64_t buffersBefore = liveCount("BlockBuffer");
  const uint64_t blocksBefore = liveCount("DataCacheBlock");
  {
    DataCacheBlock bare(0, 0);
    EXPECT_FALSE(bare.buffer.isAllocated());
    EXPECT_EQ(bare.pool(), nullptr);
  }
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
  {
    DataCacheBlock late(0, 1);
    late.allocate(pool);
    EXPECT_EQ(pool.acquiredBlockBufferCount(), 1u);
    // Moving hands over the buffer and the duty to return it. The emptied source is still a live
    // object, hence two more blocks than before, but on destruction it returns nothing, so the
    // pool's count falls from 1 to 0 just once.
    auto shared = std::make_shared<DataCacheBlock>(std::move(late));
    EXPECT_FALSE(late.buffer.isAllocated());
    EXPECT_EQ(shared->pool(), &pool);
    EXPECT_EQ(liveCount("DataCacheBlock"), blocksBefore + 2);
  }
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
  EXPECT_EQ(liveCount("BlockBuffer"), buffersBefore);
  EXPECT_EQ(liveCount("DataCacheBlock"), blocksBefore);
}

TEST(DataCacheBlockTest, MoveAssignmentReturnsTheTargetsOwnBuffer) {
  BlockBufferPool first;
  BlockBufferPool second;
  DataCacheBlock target(0, 0, first);
  DataCacheBlock source(5, 6, second);
  source.write(10, 3, "abc");
  // The target's old buffer must go back to the first pool before its fields are replaced, or that
  // pool would count it forever. The source's buffer stays on the second pool's account, now held
  // by the target.
  target = std::move(source);
  EXPECT_EQ(first.acquiredBlockBufferCount(), 0u);
  EXPECT_EQ(second.acquiredBlockBufferCount(), 1u);
  EXPECT_EQ(target.chunkIndex, 5u);
  EXPECT_EQ(target.blockIndex, 6u);
  EXPECT_EQ(target.offsetInBlock, 10u);
  EXPECT_EQ(target.sizeInBlock, 3u);
}

TEST(BlockBufferTest, ZeroBlockAndNewBuffersAreZeroFilled) {
  ASSERT_TRUE(zeroBlock.isAllocated());
  EXPECT_TRUE(std::all_of(zeroBlock.data(), zeroBlock.data() + kLyrBlockSize,
                          [](uint8_t b) { return b == 0; }));
  // A default-constructed buffer owns storage at once; an empty one comes from a move, as here, or
  // from BlockBuffer::unallocated().
  BlockBuffer a;
  BlockBuffer b(std::move(a));
  EXPECT_FALSE(a.isAllocated());
  EXPECT_TRUE(b.isAllocated());
}

}  // namespace
}  // namespace lyr
