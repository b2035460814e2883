#include "core/receive_area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/block_buffer_pool.h"
#include "core/data_cache_block.h"

namespace lyr {
namespace {

// A request header as long as a FUSE write's, and room for 128 KiB of payload and a page more.
constexpr size_t kHeader = 80;
constexpr size_t kCapacity = 2 * kLyrBlockSize + 4096;
// Such an area's memory: a page of headroom before piece 0, then the capacity.
constexpr uint64_t kAreaBytes = 4096 + kCapacity;

// Fills what a request read into `buffer` would: its header, then `payload` bytes of `fill`.
void receive(ReceiveBuffer& buffer, size_t payload, uint8_t fill) {
  std::memset(buffer.data(), 0xee, kHeader);
  std::memset(buffer.data() + kHeader, fill, payload);
}

bool holdsOnly(const BlockBuffer& block, uint8_t fill) {
  for (uint32_t i = 0; i < kLyrBlockSize; ++i) {
    if (block.data()[i] != fill) return false;
  }
  return true;
}

TEST(ReceiveAreaTest, LendsOnlyAWholePieceOfTheRequestInService) {
  const struct {
    const char* name;
    size_t capacity;
    long offset;  // of the source from the payload's start; -1: memory outside the buffer
    bool serving;
    bool lent;
  } cases[] = {
      {"piece 0", kCapacity, 0, true, true},
      {"piece 1", kCapacity, kLyrBlockSize, true, true},
      {"inside piece 0", kCapacity, 4096, true, false},
      {"one byte before piece 1", kCapacity, kLyrBlockSize - 1, true, false},
      {"past the pieces", kCapacity, 2 * kLyrBlockSize, true, false},
      {"other memory", kCapacity, -1, true, false},
      {"no request in service", kCapacity, 0, false, false},
      {"piece 1 beyond a short buffer", kHeader + kLyrBlockSize + 100, kLyrBlockSize, true, false},
      {"piece 0 of a short buffer", kHeader + kLyrBlockSize + 100, 0, true, true},
  };
  std::vector<uint8_t> elsewhere(kLyrBlockSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveAreaFreeList areas;
    ReceiveBuffer buffer(kHeader, c.capacity, areas);
    const uint8_t* payload = buffer.data() + kHeader;
    const uint8_t* source = c.offset < 0 ? elsewhere.data() : payload + c.offset;
    if (c.serving) buffer.startServing();
    const BlockBuffer taken = takeReceivedBlock(source);
    EXPECT_EQ(taken.isAllocated(), c.lent);
    if (c.lent) {
      EXPECT_EQ(taken.data(), source);
      EXPECT_TRUE(taken.isBorrowed());
      // A piece is lent once.
      EXPECT_FALSE(takeReceivedBlock(source).isAllocated());
    }
    buffer.finishServing();
    // Nothing is lent once the request is served.
    EXPECT_FALSE(takeReceivedBlock(buffer.data() + kHeader).isAllocated());
  }
}

TEST(ReceiveAreaTest, ALentPieceKeepsItsBytesWhileTheWorkerReceivesMore) {
  ReceiveAreaFreeList areas;
  ReceiveBuffer buffer(kHeader, kCapacity, areas);
  receive(buffer, 2 * kLyrBlockSize, 0x11);
  buffer.startServing();
  BlockBuffer first = takeReceivedBlock(buffer.data() + kHeader + kLyrBlockSize);
  ASSERT_TRUE(first.isAllocated());
  buffer.finishServing();

  // The next requests go to other memory: the lent piece is not overwritten.
  for (uint8_t fill : {0x22, 0x33}) {
    receive(buffer, 2 * kLyrBlockSize, fill);
    buffer.startServing();
    buffer.finishServing();
  }
  EXPECT_TRUE(holdsOnly(first, 0x11));
}

TEST(ReceiveAreaTest, AnAreaGoesBackOnceItsWorkerAndEveryPieceLetGo) {
  ReceiveAreaFreeList areas;
  BlockBuffer piece0 = BlockBuffer::unallocated();
  BlockBuffer piece1 = BlockBuffer::unallocated();
  {
    ReceiveBuffer buffer(kHeader, kCapacity, areas);
    EXPECT_EQ(areas.inUse(), 1u);
    EXPECT_EQ(areas.lentBytes(), 0u);
    buffer.startServing();
    piece0 = takeReceivedBlock(buffer.data() + kHeader);
    // One piece out pins the whole area: its headroom, both pieces and the spare page.
    EXPECT_EQ(areas.lentBytes(), kAreaBytes);
    piece1 = takeReceivedBlock(buffer.data() + kHeader + kLyrBlockSize);
    EXPECT_EQ(areas.lentBytes(), kAreaBytes);
    buffer.finishServing();
    // The worker has moved to a second area; the first one is still lent.
    EXPECT_EQ(areas.inUse(), 2u);
  }
  EXPECT_EQ(areas.inUse(), 1u);
  piece0 = BlockBuffer::unallocated();
  EXPECT_EQ(areas.inUse(), 1u);
  EXPECT_EQ(areas.lentBytes(), kAreaBytes);
  // The last piece comes back from another thread, as a writeback worker's would.
  std::thread([&] { piece1 = BlockBuffer::unallocated(); }).join();
  EXPECT_EQ(areas.inUse(), 0u);
  EXPECT_EQ(areas.lentBytes(), 0u);
}

// A list whose slabs hold one area each, and that can be told to map no more.
class FailingFreeList : public ReceiveAreaFreeList {
 public:
  static constexpr size_t kAreaCapacity = 1 << 20;  // over half a slab
  bool refuse = false;

 protected:
  uint8_t* mapSlab() override {
    if (refuse) throw std::bad_alloc();
    return ReceiveAreaFreeList::mapSlab();
  }
};

TEST(ReceiveAreaTest, WithoutAFreshAreaTheLentOneStaysHeldUntilItsLastPieceComesBack) {
  FailingFreeList areas;
  BlockBuffer piece = BlockBuffer::unallocated();
  uint8_t* lentArea = nullptr;
  {
    ReceiveBuffer buffer(kHeader, FailingFreeList::kAreaCapacity, areas);
    lentArea = buffer.data();
    receive(buffer, kLyrBlockSize, 0x11);
    buffer.startServing();
    piece = takeReceivedBlock(buffer.data() + kHeader);
    ASSERT_TRUE(piece.isAllocated());
    areas.refuse = true;
    EXPECT_THROW(buffer.finishServing(), std::bad_alloc);
  }
  // The worker's hold went once, with its buffer; the borrowed piece still holds the area.
  EXPECT_EQ(areas.inUse(), 1u);
  areas.refuse = false;
  ReceiveBuffer next(kHeader, FailingFreeList::kAreaCapacity, areas);
  EXPECT_NE(next.data(), lentArea);
  receive(next, kLyrBlockSize, 0x22);
  EXPECT_TRUE(holdsOnly(piece, 0x11));
  piece = BlockBuffer::unallocated();
  EXPECT_EQ(areas.inUse(), 1u);
}

TEST(ReceiveAreaTest, AnAreaWhosePiecesCameBackIsReceivedIntoAgain) {
  ReceiveAreaFreeList areas;
  ReceiveBuffer buffer(kHeader, kCapacity, areas);
  uint8_t* const first = buffer.data();
  buffer.startServing();
  {
    // Lent and given back within the request, as when a write fails.
    const BlockBuffer piece = takeReceivedBlock(first + kHeader);
    ASSERT_TRUE(piece.isAllocated());
  }
  buffer.finishServing();
  EXPECT_EQ(buffer.data(), first);
}

TEST(ReceiveAreaTest, ABlockKeepsAPieceCountedInItsPoolAndNeverInTheSharedPool) {
  sharedBlockBufferPool().setCapacity(8);
  ReceiveAreaFreeList areas;
  BlockBufferPool pool;
  ReceiveBuffer buffer(kHeader, kCapacity, areas);
  receive(buffer, 2 * kLyrBlockSize, 0x5a);
  buffer.startServing();
  const size_t idleShared = sharedBlockBufferPool().idleCount();
  {
    DataCacheBlock block(3, 7, pool, takeReceivedBlock(buffer.data() + kHeader));
    EXPECT_EQ(pool.acquiredBlockBufferCount(), 1u);
    {
      MutexLock lock(pool.mutex());
      EXPECT_EQ(pool.borrowedBlockBufferCountLocked(), 1u);
    }
    EXPECT_EQ(block.offsetInBlock, 0u);
    EXPECT_EQ(block.size(), kLyrBlockSize);
    EXPECT_EQ(block.data(), buffer.data() + kHeader);
    EXPECT_TRUE(holdsOnly(block.buffer, 0x5a));
    buffer.finishServing();
  }
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
  {
    MutexLock lock(pool.mutex());
    EXPECT_EQ(pool.borrowedBlockBufferCountLocked(), 0u);
  }
  EXPECT_EQ(sharedBlockBufferPool().idleCount(), idleShared);
  // The lent area went back to the free list with the block; the worker holds its next one.
  EXPECT_EQ(areas.inUse(), 1u);
  sharedBlockBufferPool().setCapacity(0);
}

TEST(ReceiveAreaTest, IdleAreasAfterABurstAreFreedDownToABound) {
  ReceiveAreaFreeList areas;
  {
    std::vector<std::unique_ptr<ReceiveBuffer>> burst;
    for (int i = 0; i < 300; ++i) {
      burst.push_back(std::make_unique<ReceiveBuffer>(kHeader, kCapacity, areas));
    }
  }
  // What stays idle is the kept number and at most part of one more huge page of areas.
  EXPECT_LT(areas.idle(), 100u);
  EXPECT_GT(areas.idle(), 0u);
}

}  // namespace
}  // namespace lyr
