// The stripe operations the chunk writer decides with: emptiness, data end, covered prefix.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "write/stripe_writer.h"

namespace lyr {
namespace {

struct Range {
  uint32_t offset;
  uint32_t size;
};

// A stripe of `ranges.size()` entries (none: an absent block) for stripe index `index`.
StripeWriter::Stripe stripeOf(uint32_t index, const std::vector<std::optional<Range>>& ranges) {
  // Static, so the pool outlives the stripes returned from here and the blocks they share.
  static BlockBufferPool pool;
  StripeWriter::Stripe stripe;
  stripe.stripeIndex = index;
  // Absent blocks count towards the width, so stripe 2 with two absent entries still starts at
  // block 4.
  const uint32_t width = static_cast<uint32_t>(ranges.size());
  for (uint32_t i = 0; i < width; ++i) {
    if (!ranges[i].has_value()) {
      // A null entry holds the place, since a block's position in the stripe decides its index:
      // stripe 1 of width 3 has blocks 3, 4 and 5.
      stripe.blocks.emplace_back();
      continue;
    }
    auto block = std::make_shared<DataCacheBlock>(0, index * width + i, pool);
    block->offsetInBlock = ranges[i]->offset;
    block->sizeInBlock = ranges[i]->size;
    stripe.blocks.push_back(block);
  }
  return stripe;
}

constexpr uint32_t kB = kLyrBlockSize;

TEST(StripeTest, EndOffsetAndEmptiness) {
  struct Case {
    const char* name;
    StripeWriter::Stripe stripe;
    bool empty;
    uint64_t end;
  };
  // The end is a byte offset in the chunk. Without data it is the stripe's start, and a block of
  // size 0 counts as no data: stripe 1 of width 3 ends at 3 * kB. Otherwise it is the end of the
  // last block with data: there, block 4 with 20 bytes at offset 10 gives 4 * kB + 30.
  const std::vector<Case> cases{
      {"no block", stripeOf(2, {std::nullopt, std::nullopt}), true, 4 * uint64_t{kB}},
      {"read-back block only", stripeOf(1, {Range{0, 0}, std::nullopt, std::nullopt}), true,
       3 * uint64_t{kB}},
      {"last block with data wins", stripeOf(1, {Range{0, kB}, Range{10, 20}, std::nullopt}), false,
       4 * uint64_t{kB} + 30},
      {"plain copy", stripeOf(7, {Range{4096, 100}}), false, 7 * uint64_t{kB} + 4196},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.stripe.isEmpty(), c.empty);
    EXPECT_EQ(c.stripe.endOffset(), c.end);
  }
}

TEST(StripeTest, ContainsPrefix) {
  struct Case {
    const char* name;
    std::vector<std::optional<Range>> ranges;
    uint64_t prefix;
    bool contained;
  };
  // A prefix is contained when its bytes are covered from 0 without a gap. For kB + 5 the first
  // block must be full and the second must hold its bytes 0 to 4, so {0, 5} passes and {1, 5}
  // fails. With only 100 bytes in the first block, a full second block cannot help.
  const std::vector<Case> cases{
      {"empty prefix", {std::nullopt, std::nullopt}, 0, true},
      {"absent first block", {std::nullopt, Range{0, kB}}, 1, false},
      {"first block starts late", {Range{1, kB - 1}, std::nullopt}, 1, false},
      {"partial first block covers", {Range{0, 100}, std::nullopt}, 100, true},
      {"partial first block too short", {Range{0, 100}, std::nullopt}, 101, false},
      {"into the second block", {Range{0, kB}, Range{0, 5}}, kB + 5, true},
      {"gap in the second block", {Range{0, kB}, Range{1, 5}}, kB + 5, false},
      {"whole stripe", {Range{0, kB}, Range{0, kB}}, 2 * uint64_t{kB}, true},
      {"partial block before the end", {Range{0, 100}, Range{0, kB}}, 2 * uint64_t{kB}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripeOf(0, c.ranges).containsPrefix(c.prefix), c.contained);
  }
}

}  // namespace
}  // namespace lyr
