/*
 * Checks the retry loop from its random numbers upwards. An engine per thread feeds uniformDraw,
 * whose result from 800 to 1200 sets how much nextBackoffPause lengthens a pause, and
 * retryWithBackoff sleeps for these pauses between attempts. A RetryWithBackoffException asks for
 * another attempt until the deadline has passed, and other exceptions end the loop. Tests that
 * look at pauses use a fake clock that advances by itself, so they take no real time.
 */
#include "master/retry_with_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "master/master_connection_types.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

TEST(RandomEngineTest, MinimalStandardSequence) {
  RandomEngine engine;
  engine.seed(1);
  // x(n+1) = 16807 x(n) mod (2^31 - 1), from x(0) = 1.
  EXPECT_EQ(engine(), 16807u);
  // 16807 squared, still below the modulus; the next output is the first one that is reduced.
  EXPECT_EQ(engine(), 282475249u);
  EXPECT_EQ(engine(), 1622650073u);
  EXPECT_EQ(engine(), 984943658u);
}

// A state of 0 would stay 0 under multiplication, so a device value that is a multiple of 2^31 - 1
// seeds 1 instead, as 4294967294 = 2 * 2147483647 does. 2147483648 and 4294967295 leave remainder
// 1 by themselves.
TEST(RandomEngineTest, DeviceValuesThatReduceToZeroSeedOne) {
  struct Case {
    uint32_t device;
    uint64_t state;
  } cases[] = {{0, 1}, {2147483647u, 1}, {4294967294u, 1}, {2147483648u, 1}, {5, 5},
               {4294967295u, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    RandomEngine engine;
    engine.seed(c.device);
    EXPECT_EQ(engine.state(), c.state);
  }
}

TEST(RandomEngineTest, EachThreadHasItsOwnSeededGenerator) {
  RandomEngine* mine = &randomEngine();
  RandomEngine* other = nullptr;
  std::thread([&] { other = &randomEngine(); }).join();
  // The other thread has ended, so its pointer is compared but not followed.
  EXPECT_NE(mine, other);
  EXPECT_NE(randomEngine().state(), 0u);
}

TEST(UniformDrawTest, StaysInRangeAndUsesTheScaledRemainder) {
  RandomEngine engine;
  engine.seed(1);
  // First output 16807: r = 16806, scaling 5355320 -> 800 + 0.
  EXPECT_EQ(uniformDraw(engine, 800, 1200), 800u);
  engine.seed(2147483646u);  // output 2147483646 - 16806 ... any value stays within the range
  for (int i = 0; i < 10000; ++i) {
    // Both ends belong to the range, which makes 401 values; 2147483645 / 401 gives the scaling of
    // 5355320.
    uint32_t d = uniformDraw(engine, 800, 1200);
    ASSERT_GE(d, 800u);
    ASSERT_LE(d, 1200u);
  }
}

TEST(BackoffPauseTest, GrowsByTheDrawnFactor) {
  struct Case {
    int64_t pause;
    uint32_t draw;
    int64_t next;
  } cases[] = {{500'000, 800, 900'000}, {500'000, 1200, 1'100'000}, {500'000, 1000, 1'000'000},
               {3, 1001, 6}, {0, 1200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    SCOPED_TRACE(c.draw);
    // The pause grows by pause * draw / 1000 in whole numbers: 3 with 1001 gives 3 + 3 = 6. A
    // pause of 0 stays 0 whatever is drawn.
    EXPECT_EQ(nextBackoffPause(c.pause, c.draw), c.next);
  }
}

TEST(RetryWithBackoffTest, FirstSuccessReturnsItsValue) {
  int calls = 0;
  int result = retryWithBackoff(Deadline(std::chrono::seconds(5)), 500'000, [&] {
    ++calls;
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(calls, 1);
}

TEST(RetryWithBackoffTest, ExpiredDeadlineGivesUpAfterOneAttemptWithItsTextAndStatus) {
  int calls = 0;
  try {
    // The deadline has already passed, yet the action runs once: the attempt comes before the
    // check.
    retryWithBackoff(Deadline(std::chrono::seconds(0)), 500'000, [&] {
      ++calls;
      throw RetryWithBackoffException("Could not establish metadata session",
                                      Exception("no master", LyrStatus::kNotMaster));
    });
    FAIL() << "no exception";
  } catch (const AllRetriesFailedException& e) {
    EXPECT_EQ(e.message(),
              "Could not establish metadata session\n  caused by: no master (Server is not the "
              "master)");
    // The status comes from the cause; the outer exception was given only a text and that cause.
    EXPECT_EQ(e.status(), LyrStatus::kNotMaster);
  }
  EXPECT_EQ(calls, 1);
}

// Pauses of 0.5 s, then 1.8 to 2.2 times the one before, until an attempt succeeds.
TEST(RetryWithBackoffTest, RetriesUntilSuccessWithGrowingPauses) {
  test::FakeClock clock;
  clock.setAutoAdvance(true);
  std::vector<int64_t> attempts;
  retryWithBackoff(Deadline(std::chrono::seconds(30), clock), 500'000, [&] {
    attempts.push_back(clock.now());
    if (attempts.size() < 4) {
      throw RetryWithBackoffException("again");
    }
  });
  ASSERT_EQ(attempts.size(), 4u);
  // The pause is passed in microseconds and the clock counts nanoseconds, hence the factor of
  // 1000.
  EXPECT_EQ(attempts[1] - attempts[0], 500'000'000);
  for (size_t i = 2; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t previous = attempts[i - 1] - attempts[i - 2];
    // Draws of 800 to 1200 add 0.8 to 1.2 times the previous pause: after 500 ms come 900 to 1100
    // ms.
    EXPECT_GE(attempts[i] - attempts[i - 1], previous * 18 / 10);
    EXPECT_LE(attempts[i] - attempts[i - 1], previous * 22 / 10);
  }
}

TEST(RetryWithBackoffTest, AttemptAfterTheDeadlineEndsTheLoop) {
  // The first pause is cut to the deadline; the attempt after it runs once more and gives up.
  test::FakeClock clock;
  clock.setAutoAdvance(true);
  std::vector<int64_t> attempts;
  EXPECT_THROW(retryWithBackoff(Deadline(std::chrono::milliseconds(20), clock), 60'000'000,
                                [&] {
                                  attempts.push_back(clock.now());
                                  throw RetryWithBackoffException("again");
                                }),
               AllRetriesFailedException);
  ASSERT_EQ(attempts.size(), 2u);
  // 20 ms in nanoseconds, not the 60 s asked for.
  EXPECT_EQ(attempts[1] - attempts[0], 20'000'000);
}

TEST(RetryWithBackoffTest, OtherExceptionsPassAtOnce) {
  int calls = 0;
  EXPECT_THROW(retryWithBackoff(Deadline(std::chrono::seconds(30)), 500'000,
                                [&] {
                                  ++calls;
                                  throw MasterConnectionException("refused");
                                }),
               MasterConnectionException);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace lyr
