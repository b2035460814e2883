/*
 * Checks a token bucket that refills at a steady rate up to its capacity. The caller passes the
 * time in nanoseconds to each operation, so hours can go by without any sleeping. Every operation
 * that takes a time first credits the tokens due since the last refill, then does its own work,
 * and the clock may stand still but not go back. The constructor takes start time, rate per
 * second, capacity and initial level.
 */
#include "core/token_bucket.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/exception.h"

namespace lyr {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kTenth = kSecond / 10;

TEST(TokenBucketTest, WorkedExample) {
  TokenBucket bucket(0, 10, 500, 500);
  EXPECT_TRUE(bucket.tryTake(0, 500));
  EXPECT_DOUBLE_EQ(bucket.level(), 0);
  // tryTake() is all or nothing, while attempt() grants whatever is there. A refused take still
  // keeps the refill: 0.1 s at 10 per second leaves 1 token.
  EXPECT_FALSE(bucket.tryTake(kTenth, 2));  // refilled to 1, not enough
  EXPECT_DOUBLE_EQ(bucket.level(), 1);
  EXPECT_DOUBLE_EQ(bucket.attempt(2 * kTenth, 5), 2);  // refilled to 2, all of it granted
  EXPECT_DOUBLE_EQ(bucket.level(), 0);
}

TEST(TokenBucketTest, CostAboveCapacity) {
  TokenBucket bucket(0, 1000, 100, 100);
  EXPECT_FALSE(bucket.tryTake(0, 101));
  EXPECT_FALSE(bucket.tryTake(3600 * kSecond, 101));  // a long wait fills only to capacity
  EXPECT_DOUBLE_EQ(bucket.level(), 100);
  EXPECT_DOUBLE_EQ(bucket.attempt(7200 * kSecond, 101), 100);
}

TEST(TokenBucketTest, EmptyBucketAtTheSameTimeGrantsNothing) {
  // The initial level of 3 is below the capacity of 10, and no time passes, so the second attempt
  // finds nothing.
  TokenBucket bucket(5 * kSecond, 10, 10, 3);
  EXPECT_DOUBLE_EQ(bucket.attempt(5 * kSecond, 4), 3);
  EXPECT_DOUBLE_EQ(bucket.attempt(5 * kSecond, 4), 0);
  EXPECT_DOUBLE_EQ(bucket.level(), 0);
}

TEST(TokenBucketTest, TimeSpentFullAddsNothingLater) {
  TokenBucket bucket(0, 10, 20, 20);
  // Ten seconds would bring 100 tokens, all beyond the capacity. The refill time must move on
  // regardless, or the attempt 0.1 s after emptying would be granted more than 1.
  bucket.refill(10 * kSecond);  // full all along
  EXPECT_DOUBLE_EQ(bucket.attempt(10 * kSecond, 20), 20);
  EXPECT_DOUBLE_EQ(bucket.attempt(10 * kSecond + kTenth, 20), 1);
}

TEST(TokenBucketTest, ReconfigureCreditsOldRateThenNewRate) {
  TokenBucket bucket(0, 10, 1000, 0);
  bucket.reconfigure(kSecond, 100, 1000);  // 1 s at 10 per second
  EXPECT_DOUBLE_EQ(bucket.level(), 10);
  EXPECT_DOUBLE_EQ(bucket.rate(), 100);
  bucket.refill(2 * kSecond);  // 1 s at 100 per second
  EXPECT_DOUBLE_EQ(bucket.level(), 110);
}

TEST(TokenBucketTest, SmallerCapacityCutsTheLevelAtTheNextRefill) {
  TokenBucket bucket(0, 10, 100, 100);
  // reconfigure() credits at the old settings and leaves the level alone, so the level can exceed
  // the capacity until the next refill.
  bucket.reconfigure(0, 10, 40);
  EXPECT_DOUBLE_EQ(bucket.capacity(), 40);
  EXPECT_DOUBLE_EQ(bucket.level(), 100);  // not yet cut
  EXPECT_FALSE(bucket.tryTake(0, 41));     // the refill cuts to 40 before taking
  EXPECT_DOUBLE_EQ(bucket.level(), 40);
}

TEST(TokenBucketTest, LimitLevel) {
  TokenBucket bucket(0, 10, 100, 50);
  bucket.limitLevel(kSecond, 30);  // refilled to 60, then lowered
  EXPECT_DOUBLE_EQ(bucket.level(), 30);
  bucket.limitLevel(kSecond, 45);  // below the limit: unchanged
  EXPECT_DOUBLE_EQ(bucket.level(), 30);
}

// Each operation gets a time one nanosecond before the last refill. It must throw before touching
// anything, so level, rate and capacity are checked after every one on the same bucket.
TEST(TokenBucketTest, ClockGoingBackwardsThrowsAndChangesNothing) {
  TokenBucket bucket(kSecond, 10, 100, 5);
  using Operation = std::function<void(TokenBucket&, int64_t)>;
  const std::vector<std::pair<const char*, Operation>> operations = {
      {"attempt", [](TokenBucket& b, int64_t t) { b.attempt(t, 1); }},
      {"tryTake", [](TokenBucket& b, int64_t t) { b.tryTake(t, 1); }},
      {"reconfigure", [](TokenBucket& b, int64_t t) { b.reconfigure(t, 1, 1); }},
      {"limitLevel", [](TokenBucket& b, int64_t t) { b.limitLevel(t, 0); }},
      {"refill", [](TokenBucket& b, int64_t t) { b.refill(t); }},
      {"checkClock", [](TokenBucket& b, int64_t t) { b.checkClock(t); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    try {
      operation(bucket, kSecond - 1);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "TokenBucket clock is not steady!");
      EXPECT_EQ(e.status(), LyrStatus::kIoError);
    }
    EXPECT_DOUBLE_EQ(bucket.level(), 5);
    EXPECT_DOUBLE_EQ(bucket.rate(), 10);
    EXPECT_DOUBLE_EQ(bucket.capacity(), 100);
  }
  // The refill time did not move either: 1 s later gives exactly 10 more.
  bucket.refill(2 * kSecond);
  EXPECT_DOUBLE_EQ(bucket.level(), 15);
  EXPECT_NO_THROW(bucket.checkClock(2 * kSecond));
}

TEST(TokenBucketDeathTest, NonPositiveCostAborts) {
  // NaN belongs here because it fails cost > 0, whereas a check written as cost <= 0 would let it
  // through.
  for (double cost : {0.0, -1.0, std::nan("")}) {
    SCOPED_TRACE(cost);
    TokenBucket bucket(0, 1, 1, 1);
    // The death test runs the statement in a child process, so the abort does not end the test
    // program.
    EXPECT_DEATH(bucket.attempt(0, cost), "token_bucket\\.cpp:[0-9]+ assertion failed: cost > 0");
    EXPECT_DEATH(bucket.tryTake(-1, cost), "assertion failed: cost > 0");  // before the clock
  }
}

}  // namespace
}  // namespace lyr
