#include "data/read_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace lyr {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kThreshold = 300 * kKiB * kKiB;

// One read after another: where it starts, how much it reads, and what the history holds after
// it, with the hint at a slow and at a fast throughput.
TEST(ReadHistoryTest, SequentialRunsGrowTheHintAndJumpsResetIt) {
  struct Step {
    uint64_t offset;
    uint64_t size;
    std::vector<uint64_t> sizes;
    uint64_t slowHint;
    uint64_t fastHint;
  };
  const Step steps[] = {
      {0, 4 * kKiB, {4 * kKiB}, 0, 0},  // the first read at 0 continues the empty run
      {4 * kKiB, 8 * kKiB, {4 * kKiB, 8 * kKiB}, 8 * kKiB, 8 * kKiB},  // two: never doubled
      {12 * kKiB, 16 * kKiB, {4 * kKiB, 8 * kKiB, 16 * kKiB}, 16 * kKiB, 32 * kKiB},
      {28 * kKiB, 4 * kKiB, {8 * kKiB, 16 * kKiB, 4 * kKiB}, 16 * kKiB, 32 * kKiB},
      {100 * kKiB, 2 * kKiB, {2 * kKiB}, 0, 0},  // elsewhere: a new run
      {102 * kKiB, 1 * kKiB, {2 * kKiB, 1 * kKiB}, 2 * kKiB, 2 * kKiB},
  };
  ReadHistory history;
  uint64_t count = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "read at " << step.offset);
    history.record(step.offset, step.size);
    EXPECT_EQ(history.readCount, ++count);
    EXPECT_EQ(history.nextOffset, step.offset + step.size);
    EXPECT_EQ(history.sizes, step.sizes);
    EXPECT_EQ(history.readAheadHint(kThreshold, kThreshold), step.slowHint);
    EXPECT_EQ(history.readAheadHint(kThreshold + 1, kThreshold), step.fastHint);
  }
}

TEST(ReadHistoryTest, AFirstReadAwayFromTheStartIsARunOfOne) {
  ReadHistory history;
  history.record(4096, 100);
  EXPECT_EQ(history.sizes, std::vector<uint64_t>{100});
  EXPECT_EQ(history.readAheadHint(0, 0), 0u);
}

}  // namespace
}  // namespace lyr
