/*
 * Checks a container that holds consecutive cache blocks of one chunk. Blocks are added at the
 * back and taken from either end, and a taken block carries its pool buffer away with it. The
 * tests follow that ownership through the pool's count of acquired buffers and the live object
 * counters, and check that a broken precondition aborts the process.
 */
#include "read/stripe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/block_buffer_pool.h"

namespace lyr {
namespace {

template <typename T>
uint64_t liveCount() {
  return StatsCountable<T>::classCounter().load();
}

// Blocks first to first + count - 1 in ascending order, as addBlock() demands; a count of 0 gives
// an empty stripe.
Stripe stripeOf(BlockBufferPool& pool, uint32_t chunkIndex, uint32_t first, uint32_t count) {
  Stripe stripe;
  for (uint32_t i = 0; i < count; ++i) stripe.addBlock(DataCacheBlock(chunkIndex, first + i, pool));
  return stripe;
}

TEST(StripeTest, TakesBlocksFromTheFront) {
  BlockBufferPool pool;
  Stripe stripe = stripeOf(pool, 2, 3, 3);
  EXPECT_EQ(stripe.size(), 3u);
  EXPECT_EQ(stripe.firstBlockIndex(), 3u);

  DataCacheBlock first = stripe.takeFirstBlock();
  EXPECT_EQ(first.blockIndex, 3u);
  EXPECT_EQ(first.chunkIndex, 2u);
  EXPECT_EQ(stripe.firstBlockIndex(), 4u);
  EXPECT_EQ(stripe.size(), 2u);
  // Of blocks 3, 4 and 5 the front one is gone, so the last is 5 and 4 remains.
  EXPECT_EQ(stripe.takeLastBlock().blockIndex, 5u);
  EXPECT_EQ(stripe.size(), 1u);
}

TEST(StripeTest, DestroyingAStripeReturnsItsBuffersButNotTheTakenOnes) {
  BlockBufferPool pool;
  // Starting values, as the counters cover every live object of the type in the process.
  const uint64_t stripes = liveCount<Stripe>();
  const uint64_t blocks = liveCount<DataCacheBlock>();
  // Outlives the stripe below and can be destroyed on demand with reset().
  std::optional<DataCacheBlock> taken;
  {
    Stripe stripe = stripeOf(pool, 0, 6, 4);
    taken.emplace(stripe.takeFirstBlock());
    // Taking a block hands its buffer over and does not free it, so all four are still acquired.
    EXPECT_EQ(pool.acquiredBlockBufferCount(), 4u);
    EXPECT_EQ(liveCount<Stripe>(), stripes + 1);
  }
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 1u);
  EXPECT_EQ(liveCount<Stripe>(), stripes);
  EXPECT_EQ(liveCount<DataCacheBlock>(), blocks + 1);
  taken.reset();
  EXPECT_EQ(pool.acquiredBlockBufferCount(), 0u);
}

TEST(StripeTest, ChunkIndexIsStampedOnEveryBlock) {
  BlockBufferPool pool;
  Stripe stripe = stripeOf(pool, 0, 0, 2);
  stripe.setChunkIndex(9);
  EXPECT_EQ(stripe.takeFirstBlock().chunkIndex, 9u);
  EXPECT_EQ(stripe.takeFirstBlock().chunkIndex, 9u);
}

TEST(StripeDeathTest, BrokenPreconditionsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockBufferPool pool;
  EXPECT_DEATH(Stripe().firstBlockIndex(),
               "stripe\\.h:[0-9]+ assertion failed: !blocks_.empty\\(\\)");
  EXPECT_DEATH(Stripe().takeFirstBlock(), "assertion failed: !blocks_.empty\\(\\)");
  EXPECT_DEATH(Stripe().takeLastBlock(), "assertion failed: !blocks_.empty\\(\\)");

  // Tried against a stripe that holds block 6 of chunk 0: 8 leaves a gap, 6 is a duplicate, and
  // the last case breaks both rules to show which is reported.
  const struct {
    uint32_t chunkIndex;
    uint32_t blockIndex;
    const char* expression;
  } cases[] = {
      {0, 8, "block.blockIndex == blocks_.back\\(\\).blockIndex \\+ 1"},
      {0, 6, "block.blockIndex == blocks_.back\\(\\).blockIndex \\+ 1"},
      // The chunk index is tested first.
      {1, 8, "block.chunkIndex == blocks_.back\\(\\).chunkIndex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunkIndex) + "/" + std::to_string(c.blockIndex));
    EXPECT_DEATH(
        {
          Stripe stripe = stripeOf(pool, 0, 6, 1);
          stripe.addBlock(DataCacheBlock(c.chunkIndex, c.blockIndex, pool));
        },
        c.expression);
  }
  // The counterpart that must succeed: same chunk, next index.
  Stripe stripe = stripeOf(pool, 0, 6, 1);
  stripe.addBlock(DataCacheBlock(0, 7, pool));
  EXPECT_EQ(stripe.size(), 2u);
}

}  // namespace
}  // namespace lyr
