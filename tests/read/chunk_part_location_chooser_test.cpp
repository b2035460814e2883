/*
 * Checks which servers ChunkPartLocationChooser picks for reading a chunk and which it keeps as
 * spares. The fixture's choose() builds a new chooser over the shared failure registry and a fake
 * clock, so a test marks failures or moves time on and simply chooses again. Three seconds since
 * the last failure divide servers to avoid from those worth another try.
 */
#include "read/chunk_part_location_chooser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/connection_limiter.h"
#include "net/connection_pool.h"
#include "read/chunkserver_access.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

// The servers exist as addresses alone: the tests look at choices and do not connect to them.
NetworkAddress server(uint32_t n) {
  return NetworkAddress(0x0A000000 + n, 9422);
}
ChunkPartWithAddress at(uint32_t n, ChunkPart part) {
  return {server(n), part};
}
ChunkPart data(uint32_t n) {
  return ChunkPart::erasureData(3, n);
}
ChunkPart parity(uint32_t n) {
  return ChunkPart::erasureParity(3, n);
}

class ChooserTest : public ::testing::Test {
 protected:
  // Marks the server failed `ago` before now.
  void failed(uint32_t n, std::chrono::milliseconds ago) {
    ChunkserverState& state = registry_.get(server(n));
    state.failed = true;
    // Taken from the fake clock that the chooser also gets, so ages are exact and do not depend on
    // how fast the test runs.
    state.timeStamp = steadyTimePoint(clock_.now()) - ago;
  }
  ChunkPartLocationChooser::Choice choose(std::vector<ChunkPartWithAddress> locations) {
    return ChunkPartLocationChooser(std::move(locations), registry_, clock_).chooseLocations();
  }

  test::FakeClock clock_;
  ChunkserverStateRegistry registry_;
};

TEST_F(ChooserTest, DataPartsOnHealthyServersFirst) {
  // Given out of order on purpose: the choice comes back sorted by part, and three parts are
  // enough for stripes of 3.
  auto choice = choose({at(4, parity(0)), at(3, data(2)), at(1, data(0)), at(2, data(1))});
  EXPECT_EQ(choice.chosenLocations,
            (std::vector<ChunkPartWithAddress>{at(1, data(0)), at(2, data(1)), at(3, data(2))}));
  EXPECT_EQ(choice.spareLocations.at(parity(0)),
            std::vector<ChunkPartWithAddress>{at(4, parity(0))});
  EXPECT_TRUE(choice.spareLocations.at(data(0)).empty());
  // A part has an entry even when it has no spare location: data 0 to 2 with empty lists, and
  // parity 0 with one.
  EXPECT_EQ(choice.spareLocations.size(), 4u);
}

TEST_F(ChooserTest, RecentlyFailedServerIsPassedOverForParity) {
  // One second is within the limit, so parity 0 replaces data part 1, whose location moves to the
  // spares.
  failed(2, 1000ms);
  auto choice = choose({at(1, data(0)), at(2, data(1)), at(3, data(2)), at(4, parity(0))});
  EXPECT_EQ(choice.chosenLocations,
            (std::vector<ChunkPartWithAddress>{at(1, data(0)), at(3, data(2)), at(4, parity(0))}));
  EXPECT_EQ(choice.spareLocations.at(data(1)), std::vector<ChunkPartWithAddress>{at(2, data(1))});
}

TEST_F(ChooserTest, ServerFailedLongAgoIsTriedAgain) {
  failed(2, 5000ms);
  auto choice = choose({at(1, data(0)), at(2, data(1)), at(3, data(2))});
  // Part 1 comes last although its number is in the middle: servers without a failure go first.
  EXPECT_EQ(choice.chosenLocations,
            (std::vector<ChunkPartWithAddress>{at(1, data(0)), at(3, data(2)), at(2, data(1))}));
}

TEST_F(ChooserTest, PlainCopies) {
  const ChunkPart standard = ChunkPart::standard();
  failed(1, 1000ms);
  failed(2, 10000ms);
  failed(3, 2000ms);
  auto choice = choose({at(1, standard), at(2, standard), at(3, standard)});
  // Just server 2, at 10 s, is past the limit; the others failed 1 s and 2 s ago and become spares
  // in their given order.
  EXPECT_EQ(choice.chosenLocations, std::vector<ChunkPartWithAddress>{at(2, standard)});
  EXPECT_EQ(choice.spareLocations.at(standard),
            (std::vector<ChunkPartWithAddress>{at(1, standard), at(3, standard)}));

  failed(2, 100ms);  // every server failed less than 3 s ago: the first copy
  choice = choose({at(1, standard), at(2, standard), at(3, standard)});
  // Server 3's failure is the oldest of the three now, at 2 s, yet the first copy wins: among
  // recent failures age does not count.
  EXPECT_EQ(choice.chosenLocations, std::vector<ChunkPartWithAddress>{at(1, standard)});
}

TEST_F(ChooserTest, FailuresAreTimedOnTheReadersClock) {
  ConnectionPool pool;
  ConnectionLimiter limiter(1, 1);
  // Built on the fixture's clock, so the times that markFailed records can be compared with the
  // chooser's.
  const ChunkserverAccess access{pool, registry_, limiter, clock_};
  const ChunkPart standard = ChunkPart::standard();
  const std::vector<ChunkPartWithAddress> copies = {at(1, standard), at(2, standard)};
  access.markFailed(server(2));
  EXPECT_EQ(choose(copies).chosenLocations.front(), at(1, standard));
  clock_.advance(1s);
  access.markFailed(server(1));
  EXPECT_EQ(choose(copies).chosenLocations.front(), at(1, standard));  // both failed lately
  clock_.advance(2500ms);
  // Server 2 failed 3.5 s ago and server 1 only 2.5 s ago, so the second copy is preferred for
  // now.
  EXPECT_EQ(choose(copies).chosenLocations.front(), at(2, standard));  // 3.5 s ago
  clock_.advance(1s);
  EXPECT_EQ(choose(copies).chosenLocations.front(), at(1, standard));  // both long ago
}

TEST_F(ChooserTest, MastersOrderDecidesAmongCopiesAndNewServersCountAsHealthy) {
  // Part 0 has two healthy copies: the one listed first is chosen and the other becomes its spare.
  auto choice = choose({at(7, data(0)), at(8, data(0)), at(9, data(1)), at(6, data(2))});
  EXPECT_EQ(choice.chosenLocations.front(), at(7, data(0)));
  EXPECT_EQ(choice.spareLocations.at(data(0)), std::vector<ChunkPartWithAddress>{at(8, data(0))});
  ChunkserverState& fresh = registry_.get(server(9));
  EXPECT_FALSE(fresh.failed);
}

}  // namespace
}  // namespace lyr
