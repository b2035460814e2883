/*
 * Pins down how Deadline and Stopwatch count time. Tests that need exact values either pass
 * explicit points in time or use a FakeClock that the test advances by hand; those on the real
 * clock check only bounds or budgets that have already run out.
 */
#include "core/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/stopwatch.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

// A negative budget reports 0 remaining in every unit, so callers never see a negative wait time.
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

// The end itself counts as expired: one nanosecond earlier 1 ns is left, at the expiry and after
// it 0.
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

// Real time passes between these calls, so only limits can be checked. At most 1'500 us remain,
// which truncates to 1 ms or less.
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

TEST(DeadlineTest, FollowsItsClockAndResetRestoresTheFullBudget) {
  test::FakeClock clock;
  Deadline deadline(2s, clock);
  EXPECT_EQ(deadline.expiryTime(), test::FakeClock::kStartNs + 2'000'000'000);
  EXPECT_EQ(&deadline.clock(), &clock);
  clock.advance(1500ms);
  EXPECT_EQ(deadline.remainingMs(), 500);
  EXPECT_FALSE(deadline.expired());
  clock.advance(500ms);
  EXPECT_TRUE(deadline.expired());
  // The budget starts again from the clock's current time, not from the old expiry, so the full
  // two seconds are back.
  deadline.reset();
  EXPECT_EQ(deadline.remainingNs(), 2'000'000'000);
}

TEST(StopwatchTest, RestartMeasuresFromThePreviousRestart) {
  test::FakeClock clock;
  Stopwatch stopwatch(clock);
  clock.advance(1500ms);
  EXPECT_EQ(stopwatch.elapsedUs(), 1'500'000);
  EXPECT_EQ(stopwatch.elapsedS(), 1);
  // restartMs() returns the elapsed time and moves the start to now in one call. That is why
  // restartNs() later gives 7 and not 1'500'000'007.
  EXPECT_EQ(stopwatch.restartMs(), 1500);
  EXPECT_EQ(stopwatch.startTime(), test::FakeClock::kStartNs + 1'500'000'000);
  EXPECT_EQ(stopwatch.elapsedNs(), 0);
  clock.advance(7ns);
  EXPECT_EQ(stopwatch.restartNs(), 7);
  clock.advance(3s);
  stopwatch.reset();
  EXPECT_EQ(stopwatch.elapsedNs(), 0);
}

}  // namespace
}  // namespace lyr
