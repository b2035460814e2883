/*
 * Checks which stripe width a read plan picks from a list of part locations, and which of those
 * locations it keeps. One test runs a table: each row becomes a plan whose width, readability and
 * kept parts are compared with the row. Kept parts are given as indexes into the input, so their
 * order counts as part of the result. A death test covers asking an unreadable plan for its parts.
 */
#include "read/chunk_read_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lyr {
namespace {

// The server number goes into the address, so two locations that hold the same part still differ.
ChunkPartWithAddress at(uint32_t server, ChunkPart part) {
  return {NetworkAddress(0x0A000000 + server, 9422), part};
}
ChunkPart data(uint32_t k, uint32_t n) {
  return ChunkPart::erasureData(k, n);
}
ChunkPart parity(uint32_t k, uint32_t n) {
  return ChunkPart::erasureParity(k, n);
}

TEST(ChunkReadPlanTest, ChoosesTheWidthAndItsLocations) {
  const ChunkPart standard = ChunkPart::standard();
  const struct {
    const char* name;
    std::vector<ChunkPartWithAddress> locations;
    // -1 means that the plan is unreadable, and 1 is the width a standard copy gives.
    int32_t width;
    std::vector<size_t> parts;  // indexes into locations
    bool withoutParity;
  } cases[] = {
      {"nothing", {}, -1, {}, false},
      {"standard copy beats a complete set",
       {at(1, data(2, 0)), at(2, standard), at(3, data(2, 1)), at(4, standard)},
       1,
       {1, 3},
       true},
      {"complete data beats a smaller width needing parity",
       {at(1, data(2, 0)), at(2, parity(2, 0)), at(3, data(3, 0)), at(4, data(3, 1)),
        at(5, data(3, 2))},
       3,
       {2, 3, 4},
       true},
      {"smallest decodable width",
       {at(1, data(4, 0)), at(2, data(4, 1)), at(3, data(4, 2)), at(4, data(2, 0)),
        at(5, parity(2, 0)), at(6, parity(2, 1))},
       2,
       {3, 4, 5},
       false},
      {"parity only",
       {at(1, parity(3, 0)), at(2, parity(3, 1)), at(3, parity(3, 2))},
       3,
       {0, 1, 2},
       false},
      {"duplicates count once and all stay",
       {at(1, data(2, 1)), at(2, parity(2, 0)), at(3, data(2, 1))},
       2,
       {0, 1, 2},
       false},
      {"one part short",
       {at(1, data(5, 0)), at(2, data(5, 1)), at(3, data(5, 2)), at(4, data(5, 3))},
       -1,
       {},
       false},
      {"one parity makes it readable",
       {at(1, data(5, 0)), at(2, data(5, 1)), at(3, data(5, 2)), at(4, data(5, 3)),
        at(5, parity(5, 3))},
       5,
       {0, 1, 2, 3, 4},
       false},
      {"a repeated part does not make up a missing one",
       {at(1, data(3, 0)), at(2, data(3, 0)), at(3, data(3, 1))},
       -1,
       {},
       false},
      {"widest", {at(1, data(21, 0)), at(2, parity(21, 3))}, -1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReadPlan plan(c.locations);
    EXPECT_EQ(plan.blocksInStripe(), c.width);
    EXPECT_EQ(plan.isReadable(), c.width != -1);
    EXPECT_EQ(plan.isReadableWithoutParity(), c.withoutParity);
    // parts() aborts on an unreadable plan, so it is called only for rows with a width. In the
    // duplicates row, indexes 0 and 2 both hold data part 1 of 2: they count once towards the two
    // parts needed, yet both must be listed.
    if (plan.isReadable()) {
      std::vector<ChunkPartWithAddress> expected;
      for (size_t i : c.parts) expected.push_back(c.locations[i]);
      EXPECT_EQ(plan.parts(), expected);
    }
  }
}

TEST(ChunkReadPlanDeathTest, PartsOfAnUnreadablePlanAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ChunkReadPlan({}).parts(), "assertion failed: isReadable\\(\\)");
}

}  // namespace
}  // namespace lyr
