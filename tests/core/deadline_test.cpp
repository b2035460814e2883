#include "core/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/stopwatch.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, ZeroAndNegativeBudgetsAreExpiredAtOnce) {
  for (std::chrono::nanoseconds budget : {0ns, -5ns, std::chrono::nanoseconds(-1s)}) {
    SCOPED_TRACE(budget.count());
    Deadline deadline(budget);
    EXPECT_TRUE(deadline.expired());
    EXPECT_EQ(deadline.remainingNs(), 0);
    EXPECT_EQ(deadline.remainingUs(), 0);
    EXPECT_EQ(deadline.remainingMs(), 0);
    EXPECT_EQ(deadline.remainingS(), 0);
  }
}

TEST(DeadlineTest, ExpiresAtTheExactEndOfItsBudget) {
  Deadline deadline(5s);
  int64_t expiry = deadline.expiryTime();
  EXPECT_FALSE(deadline.expiredAt(expiry - 1));
  EXPECT_EQ(deadline.remainingNsAt(expiry - 1), 1);
  EXPECT_TRUE(deadline.expiredAt(expiry));
  EXPECT_EQ(deadline.remainingNsAt(expiry), 0);
  EXPECT_EQ(deadline.remainingNsAt(expiry + 1'000'000), 0);
  EXPECT_EQ(deadline.remainingNsAt(expiry - 999'999), 999'999);
}

TEST(DeadlineTest, BudgetsOfAnyUnitAndRemainingTimesTruncate) {
  Deadline deadline(2h);
  EXPECT_FALSE(deadline.expired());
  EXPECT_LE(deadline.remainingS(), 7'200);
  EXPECT_GE(deadline.remainingS(), 7'100);
  EXPECT_LE(deadline.remainingMs(), 7'200'000);
  Deadline micro(std::chrono::microseconds(1'500));
  EXPECT_LE(micro.remainingUs(), 1'500);
  EXPECT_LE(micro.remainingMs(), 1);
}

TEST(DeadlineTest, ResetRestoresTheFullBudget) {
  Deadline deadline(1ns);
  while (!deadline.expired()) {
  }
  int64_t oldExpiry = deadline.expiryTime();
  deadline.reset();
  EXPECT_GT(deadline.expiryTime(), oldExpiry);
  EXPECT_EQ(deadline.remainingNsAt(deadline.expiryTime() - 1), 1);
}

TEST(StopwatchTest, RestartMeasuresFromThePreviousRestart) {
  Stopwatch stopwatch;
  int64_t started = stopwatch.startTime();
  while (stopwatch.elapsedNs() <= 0) {
  }
  int64_t first = stopwatch.restartNs();
  EXPECT_GT(first, 0);
  EXPECT_GE(stopwatch.startTime(), started + first);
  int64_t second = stopwatch.restartNs();
  EXPECT_GE(second, 0);
  EXPECT_GE(stopwatch.startTime(), started + first + second);
  stopwatch.reset();
  EXPECT_GE(stopwatch.elapsedNs(), 0);
  EXPECT_EQ(stopwatch.elapsedS(), 0);
}

}  // namespace
}  // namespace lyr
