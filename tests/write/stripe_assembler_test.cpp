/*
 * Feeds block indexes to a fresh StripeAssembler for each table row and compares, as text, the
 * stripes that closed and the one still open. Closed stripes are taken until none is left and only
 * then the open one, because both come out of the same takeStripe call. After that the assembler
 * must hold nothing.
 */
#include "write/stripe_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "write/write_cache.h"

namespace lyr {
namespace {

// A stripe as text: its index, then the block index of each entry or '-' for an empty one.
std::string describe(const StripeWriter::Stripe& stripe) {
  std::string text = std::to_string(stripe.stripeIndex) + ":";
  for (const auto& block : stripe.blocks) {
    text += " " + (block ? std::to_string(block->blockIndex) : std::string("-"));
  }
  return text;
}

std::shared_ptr<DataCacheBlock> block(uint32_t index) {
  static BlockBufferPool pool;
  auto b = std::make_shared<DataCacheBlock>(0, index, pool);
  b->sizeInBlock = 1;
  return b;
}

struct AssemblyCase {
  const char* name;
  uint32_t stripeSize;
  uint32_t blocksPerChunk;
  std::vector<uint32_t> blocks;
  std::vector<std::string> closed;  // closed stripes after the last block, oldest first
  std::string open;                 // the open stripe, "" for none
};

TEST(StripeAssemblerTest, GroupsBlocksIntoStripes) {
  // The stripe index is block / stripeSize: 1023 / 3 = 341 in slot 0, and as 1023 is the last of
  // 1024 blocks the stripe closes with one entry. In the early-close row, 5 closes stripe 0 and 2
  // then closes stripe 1, so a second, separate stripe 0 opens without blocks 0 and 1.
  const std::vector<AssemblyCase> cases{
      {"size one closes every block", 1, 16, {3, 4, 3}, {"3: 3", "4: 4", "3: 3"}, ""},
      {"full stripe closes", 3, 1024, {0, 1, 2, 3}, {"0: 0 1 2"}, "1: 3 - -"},
      {"last stripe of a chunk is shorter", 3, 1024, {1023}, {"341: 1023 - -"}, ""},
      {"another stripe closes early", 3, 1024, {0, 1, 5, 2}, {"0: 0 1 -", "1: - - 5"}, "0: - - 2"},
      {"a block written twice", 4, 64, {4, 5, 4}, {"1: 4 5 - -"}, "1: 4 - - -"},
      {"past the chunk never closes by count", 4, 6, {8, 9, 10, 11}, {}, "2: 8 9 10 11"},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    StripeAssembler assembler(c.stripeSize, c.blocksPerChunk);
    for (uint32_t index : c.blocks) {
      assembler.addBlock(block(index));
    }
    std::vector<std::string> closed;
    while (assembler.hasClosedStripe()) {
      closed.push_back(describe(assembler.takeStripe()));
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(assembler.hasAnyStripe(), !c.open.empty());
    if (!c.open.empty()) {
      EXPECT_EQ(describe(assembler.takeStripe()), c.open);
    }
    EXPECT_FALSE(assembler.hasAnyStripe());
  }
}

}  // namespace
}  // namespace lyr
