#include "core/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

using std::chrono::seconds;

// A burst passes, the flood behind it is counted, and the line that passes next carries the count.
TEST(LogRateLimiterTest, LetsABurstThroughThenCountsWhatItDrops) {
  test::FakeClock clock;
  LogRateLimiter limiter(3, seconds(30), clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit(), std::optional<uint64_t>(0)) << i;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(limiter.admit(), std::nullopt) << i;

  clock.advance(seconds(9));  // 0.9 of a line earned back
  EXPECT_EQ(limiter.admit(), std::nullopt);
  clock.advance(seconds(2));
  EXPECT_EQ(limiter.admit(), std::optional<uint64_t>(101));
  EXPECT_EQ(limiter.admit(), std::nullopt);

  clock.advance(seconds(3600));  // a long quiet spell earns one burst, not more
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit(), std::optional<uint64_t>(i == 0 ? 1 : 0));
  EXPECT_EQ(limiter.admit(), std::nullopt);
}

// However many threads knock at once, exactly the burst passes and every other line is counted.
TEST(LogRateLimiterTest, CountsEveryLineOfConcurrentCallersOnce) {
  test::FakeClock clock;
  LogRateLimiter limiter(5, seconds(60), clock);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (limiter.admit()) ++passed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 5);
  clock.advance(seconds(13));
  EXPECT_EQ(limiter.admit(), std::optional<uint64_t>(8 * 1000 - 5));
}

}  // namespace
}  // namespace lyr
