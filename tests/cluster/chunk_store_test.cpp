/*
 * Checks ChunkStore by writing, overwriting, truncating and corrupting blocks and then reading
 * them back together with the CRC stored beside their data. Every test builds its own store, so no
 * state passes from one to the next. Where the CRC matters, crcOf recomputes it from the bytes of
 * a block, and comparing the two shows whether a change kept data and CRC in step.
 */
#include "tests/cluster/chunk_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "core/crc32_engine.h"

namespace lyr::test {
namespace {

const ChunkPartKey kKey{1, 77, ChunkPart::standard()};

// The sum runs over the whole block even when only a few bytes were written, so a stored CRC has
// to cover the zero fill too.
uint32_t crcOf(const StoredBlock& block) {
  return Crc32Engine::crc(block.data.data(), kChunkBlockSize, Crc32Engine::kCrc32cCode);
}

TEST(ChunkStoreTest, PartialWritesKeepTheRestAndTrackTheLength) {
  ChunkStore store;
  EXPECT_FALSE(store.hasPart(kKey));
  std::vector<uint8_t> a(100, 0xAA), b(50, 0xBB);
  store.writeBlock(kKey, 2, 1000, a);
  // This write covers bytes 1050 to 1099, the second half of the first one (1000 to 1099), so it
  // replaces bytes without making the part longer.
  store.writeBlock(kKey, 2, 1050, b);
  // The length is a position in the part, so the unwritten blocks 0 and 1 count towards it: two
  // blocks plus 1000 + 100 bytes. The block count covers only the block that was written.
  EXPECT_EQ(store.length(kKey), 2 * kChunkBlockSize + 1100);
  EXPECT_EQ(store.blockCount(), 1u);
  auto block = store.block(kKey, 2);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->data[999], 0);
  EXPECT_EQ(block->data[1000], 0xAA);
  EXPECT_EQ(block->data[1049], 0xAA);
  EXPECT_EQ(block->data[1050], 0xBB);
  EXPECT_EQ(block->data[1100], 0);
  EXPECT_EQ(block->crc, crcOf(*block));
  EXPECT_FALSE(store.block(kKey, 0));
  // Starting on the last byte of the block, 100 bytes would run 99 past its end; such a write must
  // be refused, not carried over into block 1.
  EXPECT_THROW(store.writeBlock(kKey, 0, kChunkBlockSize - 1, a), std::invalid_argument);
}

// Two connections writing different bytes of one block at once (a real server orders them):
// neither write is lost, whichever lands first.
TEST(ChunkStoreTest, PartialWritesOfOneBlockAtOnceKeepEachOthersBytes) {
  ChunkStore store;
  constexpr uint32_t kRounds = 200;
  std::barrier start(2);
  auto writer = [&](uint8_t byte, uint32_t offset) {
    const std::vector<uint8_t> bytes(1, byte);
    for (uint32_t round = 0; round < kRounds; ++round) {
      // Lines the two threads up before each round, so that their writes to the same block fall
      // close together. Both must arrive kRounds times, or the other one would wait forever.
      start.arrive_and_wait();
      store.writeBlock(kKey, round, offset, bytes);
    }
  };
  std::thread other(writer, 0xAA, 1000);
  writer(0xBB, 2000);
  other.join();
  for (uint32_t block = 0; block < kRounds; ++block) {
    SCOPED_TRACE(block);
    ASSERT_EQ(store.block(kKey, block)->data[1000], 0xAA);
    ASSERT_EQ(store.block(kKey, block)->data[2000], 0xBB);
  }
}

TEST(ChunkStoreTest, ReadersKeepTheBlockTheyTook) {
  ChunkStore store;
  std::vector<uint8_t> a(kChunkBlockSize, 1), b(kChunkBlockSize, 2);
  store.writeBlock(kKey, 0, 0, a);
  auto taken = store.block(kKey, 0);
  // Overwriting the whole block must not touch the one a reader already holds: `taken` still shows
  // 1 while a new lookup gives 2.
  store.writeBlock(kKey, 0, 0, b);
  EXPECT_EQ(taken->data[0], 1);
  EXPECT_EQ(store.block(kKey, 0)->data[0], 2);
}

TEST(ChunkStoreTest, BlocksFillGapsWithTheZeroBlock) {
  ChunkStore store;
  std::vector<uint8_t> a(10, 7);
  store.writeBlock(kKey, 1, 0, a);
  // Block 0 was skipped and block 2 lies past the end; both come back as the zero block, whereas
  // block() gives an empty result for a block that was not written.
  auto blocks = store.blocks(kKey, 0, 3);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], ChunkStore::zeroBlock());
  EXPECT_EQ(blocks[1]->data[9], 7);
  EXPECT_EQ(blocks[2], ChunkStore::zeroBlock());
  EXPECT_EQ(ChunkStore::zeroBlock()->crc, crcOf(*ChunkStore::zeroBlock()));
}

TEST(ChunkStoreTest, TruncateFreesBlocksAndZeroesTheTail) {
  struct Case {
    uint32_t length;
    uint64_t blocksLeft;
  };
  // One byte past a block boundary still needs the second block, and a length of five blocks
  // exceeds the three written, so it must neither free blocks nor lengthen the part.
  for (Case c : std::vector<Case>{{0, 0}, {10, 1}, {kChunkBlockSize, 1}, {kChunkBlockSize + 1, 2}, {5 * kChunkBlockSize, 3}}) {
    SCOPED_TRACE(c.length);
    ChunkStore store;
    std::vector<uint8_t> full(kChunkBlockSize, 9);
    for (uint32_t b = 0; b < 3; ++b) store.writeBlock(kKey, b, 0, full);
    store.truncate(kKey, c.length);
    EXPECT_EQ(store.blockCount(), c.blocksLeft);
    EXPECT_EQ(store.length(kKey), std::min(c.length, 3 * kChunkBlockSize));
    // Only a cut inside a block leaves a tail to clear. With length 10, byte 9 keeps its value,
    // byte 10 must read zero, and the CRC must match the cleared block.
    if (c.length % kChunkBlockSize != 0) {
      auto last = store.block(kKey, c.length / kChunkBlockSize);
      ASSERT_TRUE(last);
      EXPECT_EQ(last->data[c.length % kChunkBlockSize - 1], 9);
      EXPECT_EQ(last->data[c.length % kChunkBlockSize], 0);
      EXPECT_EQ(last->crc, crcOf(*last));
    }
  }
}

TEST(ChunkStoreTest, VersionsEraseAndCorruption) {
  ChunkStore store;
  // Differs from kKey in the first field and the part type but shares chunk id 77, so calls that
  // take just a chunk id must reach both. Chunk 78 is there to show that they reach no further.
  ChunkPartKey other{2, 77, ChunkPart::erasureData(3, 1)};
  store.setVersion(kKey, 4);
  store.setVersion(other, 4);
  store.setVersion({1, 78, ChunkPart::standard()}, 1);
  EXPECT_EQ(store.partsOf(77), (std::vector<ChunkPartKey>{kKey, other}));
  store.setChunkVersion(77, 5);
  EXPECT_EQ(store.version(other), 5u);

  std::vector<uint8_t> a(kChunkBlockSize, 3);
  store.writeBlock(kKey, 0, 0, a);
  uint32_t crc = store.block(kKey, 0)->crc;
  // Damage changes the data and leaves the stored CRC alone; that mismatch is what lets a reader
  // notice it. Block 5 was not written, so there is nothing to damage and the call throws.
  store.corruptBlock(kKey, 0, 17);
  EXPECT_EQ(store.block(kKey, 0)->crc, crc);
  EXPECT_NE(crcOf(*store.block(kKey, 0)), crc);
  EXPECT_THROW(store.corruptBlock(kKey, 5, 0), std::invalid_argument);

  store.eraseChunk(77);
  EXPECT_TRUE(store.partsOf(77).empty());
  EXPECT_EQ(store.blockCount(), 0u);
  EXPECT_TRUE(store.hasPart({1, 78, ChunkPart::standard()}));
}

}  // namespace
}  // namespace lyr::test
