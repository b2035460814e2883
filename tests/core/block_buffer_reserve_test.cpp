#include "core/block_buffer_reserve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "tests/support/eventually.h"

namespace lyr {
namespace {

// The first take starts the fillers, which keep `target` mapped buffers ready, never more: takes
// hand them out (each a whole block of its own) and the fillers make up for them.
TEST(BlockBufferReserveTest, KeepsTargetReadyAndRefillsAfterTakes) {
  for (size_t fillers : {1, 3}) {
    SCOPED_TRACE(fillers);
    BlockBufferReserve reserve(4, fillers);
    EXPECT_EQ(reserve.readyCount(), 0u);
    std::vector<BlockBuffer> taken;
    taken.push_back(reserve.take());  // none ready yet: a fresh buffer
    ASSERT_TRUE(test::eventually([&] { return reserve.readyCount() == 4; }));
    for (int i = 0; i < 6; ++i) taken.push_back(reserve.take());
    std::set<const uint8_t*> distinct;
    for (BlockBuffer& buffer : taken) {
      ASSERT_TRUE(buffer.isAllocated());
      std::memset(buffer.data(), 0xA5, kLyrBlockSize);
      distinct.insert(buffer.data());
    }
    EXPECT_EQ(distinct.size(), taken.size());
    EXPECT_TRUE(test::eventually([&] { return reserve.readyCount() == 4; }));
  }
}

// With a target of 0 nothing is made ahead; take still gives a usable buffer, and the destructor
// stops the fillers that it started.
TEST(BlockBufferReserveTest, ZeroTargetMakesNothingAhead) {
  BlockBufferReserve reserve(0);
  BlockBuffer buffer = reserve.take();
  ASSERT_TRUE(buffer.isAllocated());
  std::memset(buffer.data(), 1, kLyrBlockSize);
  EXPECT_EQ(reserve.readyCount(), 0u);
}

}  // namespace
}  // namespace lyr
