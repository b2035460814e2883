#include "data/bandwidth_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/stats_registry.h"
#include "data/token_bucket_bandwidth_source.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;
constexpr int64_t kFar = 3600 * kSecond;

// A source that answers from a script of grants (or failures) and remembers what was asked and
// when. With `gate` closed, a request waits until the test opens it.
class ScriptedSource : public BandwidthSource {
 public:
  explicit ScriptedSource(Clock& clock) : clock_(clock) {}

  BandwidthGrant request(uint64_t bytes) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(bytes);
    askedAt_.push_back(clock_.now());
    changed_.notify_all();
    changed_.wait(lock, [&] { return gateOpen_; });
    if (answers_.empty()) return fallback_(bytes);
    std::function<BandwidthGrant(uint64_t)> answer = answers_.front();
    answers_.pop_front();
    return answer(bytes);
  }

  void then(std::function<BandwidthGrant(uint64_t)> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  void thenGrant(BandwidthGrant grant) {
    then([grant](uint64_t) { return grant; });
  }
  void otherwise(std::function<BandwidthGrant(uint64_t)> answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
  }
  void closeGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = false;
  }
  void openGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  void waitForRequests(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_.size() >= count; });
  }
  std::vector<uint64_t> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<int64_t> askedAt() {
    std::lock_guard lock(mutex_);
    return askedAt_;
  }

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gateOpen_ = true;
  std::deque<std::function<BandwidthGrant(uint64_t)>> answers_;
  std::function<BandwidthGrant(uint64_t)> fallback_ = [](uint64_t bytes) {
    return BandwidthGrant{0, bytes, 1'000'000, 1'000'000, 0};
  };
  std::vector<uint64_t> asked_;
  std::vector<int64_t> askedAt_;
};

BandwidthGrant grant(uint64_t bytes, uint64_t validityUs = 1'000'000, uint64_t retryDelayUs = 0,
                     uint64_t windowUs = 1'000'000) {
  return BandwidthGrant{0, bytes, validityUs, windowUs, retryDelayUs};
}

uint64_t counter(const std::string& name, const std::string& metric) {
  return StatsRegistry::instance().getCounter("BandwidthLimiter." + name + metric).load();
}

void expectTimeout(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutException& e) {
    EXPECT_EQ(std::string(e.message()), text);
    EXPECT_EQ(e.status(), LyrStatus::kIoError);
  }
}

class BandwidthLimiterTest : public ::testing::Test {
 protected:
  // Each test names its own limiter, so that its counters start at 0.
  std::string name() const {
    return std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Time passes only where the limiter sleeps, unless a test holds its sleepers.
  void SetUp() override { clock_.setAutoAdvance(true); }
  BandwidthLimiter& makeLimiter() {
    limiter_ = std::make_unique<BandwidthLimiter>(name(), source_, clock_);
    return *limiter_;
  }

  test::FakeClock clock_;
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>(clock_);
  std::unique_ptr<BandwidthLimiter> limiter_;
};

TEST_F(BandwidthLimiterTest, ValidGrantServesLaterRequestsWithoutAskingAgain) {
  BandwidthLimiter& limiter = makeLimiter();
  source_->thenGrant(grant(1000));
  limiter.acquire(100, clock_.now() + kSecond);
  EXPECT_EQ(source_->asked(), (std::vector<uint64_t>{100}));
  limiter.acquire(400, clock_.now() + kSecond);  // 900 were left over
  limiter.acquire(500, clock_.now() + kSecond);
  EXPECT_EQ(source_->asked().size(), 1U);
  EXPECT_EQ(counter(name(), ".bandwidthRequests.total"), 1U);
  EXPECT_EQ(counter(name(), ".bandwidthRequests.not-satisfied"), 1U);
  BandwidthLimiter::Stats stats = limiter.getStats();
  EXPECT_EQ(stats.waitingRequests, 0U);
  EXPECT_EQ(stats.waitingBytes, 0U);
  EXPECT_EQ(stats.windowBytes, 1000U);
  EXPECT_DOUBLE_EQ(stats.throughput, 1000.0);
}

TEST_F(BandwidthLimiterTest, ExpiredGrantIsDiscardedBeforeAnythingIsConsumed) {
  BandwidthLimiter& limiter = makeLimiter();
  source_->thenGrant(grant(1000, 500'000));
  limiter.acquire(100, clock_.now() + kSecond);
  clock_.advance(std::chrono::milliseconds(500));
  limiter.acquire(100, clock_.now() + kSecond);
  // The second request asks for its own bytes plus those served within the window.
  EXPECT_EQ(source_->asked(), (std::vector<uint64_t>{100, 200}));
}

// The head uses what a grant brings at once; only what is left over for later requests expires.
TEST_F(BandwidthLimiterTest, GrantValidForNoTimeServesTheHeadAndNothingAfterIt) {
  BandwidthLimiter& limiter = makeLimiter();
  clock_.setAutoAdvance(false);
  source_->thenGrant(grant(100, 0));
  source_->thenGrant(grant(100, 0));
  limiter.acquire(60, clock_.now() + kSecond);
  EXPECT_EQ(source_->asked(), (std::vector<uint64_t>{60}));
  EXPECT_EQ(counter(name(), ".throttled"), 0U);
  std::thread next([&] { limiter.acquire(30, clock_.now() + kSecond); });
  ASSERT_TRUE(clock_.awaitWaiters(1));  // the 40 left over have expired: it asks again, later
  clock_.advance(std::chrono::nanoseconds(BandwidthLimiter::kMinRequestIntervalNs));
  next.join();
  EXPECT_EQ(source_->asked().size(), 2U);
}

TEST_F(BandwidthLimiterTest, PartialGrantMakesTheHeadSleepForTheRetryDelay) {
  BandwidthLimiter& limiter = makeLimiter();
  source_->thenGrant(grant(50, 1'000'000, 500'000));
  int64_t start = clock_.now();
  limiter.acquire(100, start + kSecond);
  // The second request asks again for the head's whole size, however much of it is consumed.
  EXPECT_EQ(source_->asked(), (std::vector<uint64_t>{100, 100}));
  EXPECT_EQ(source_->askedAt(), (std::vector<int64_t>{start, start + 500 * kMs}));
  EXPECT_EQ(counter(name(), ".throttled"), 1U);
  EXPECT_EQ(counter(name(), ".bandwidthRequests.not-satisfied"), 1U);
  EXPECT_EQ(counter(name(), ".bandwidthRequests.satisfied"), 1U);
}

TEST_F(BandwidthLimiterTest, FailingSourceIsAskedAgainAfterASecond) {
  BandwidthLimiter& limiter = makeLimiter();
  source_->then([](uint64_t) -> BandwidthGrant { throw Exception("master gone"); });
  int64_t start = clock_.now();
  limiter.acquire(10, start + 2 * kSecond);
  EXPECT_EQ(source_->askedAt(), (std::vector<int64_t>{start, start + kSecond}));
  EXPECT_EQ(counter(name(), ".bandwidthRequests.failed"), 1U);

  source_->then([](uint64_t) -> BandwidthGrant { throw Exception("master gone"); });
  clock_.advance(std::chrono::seconds(2));  // the grant of the second request has expired
  start = clock_.now();
  expectTimeout([&] { limiter.acquire(10, start + 900 * kMs); },
                "Reached timeout while waiting for bandwidth to be granted");
  EXPECT_EQ(clock_.now(), start);  // failed at once, without sleeping
  EXPECT_EQ(source_->asked().size(), 3U);
}

TEST_F(BandwidthLimiterTest, HeadPastItsDeadlineIsServedFromWhatIsLeftOrFailsWithoutAsking) {
  BandwidthLimiter& limiter = makeLimiter();
  source_->thenGrant(grant(100));
  limiter.acquire(50, clock_.now() + kSecond);
  limiter.acquire(50, clock_.now());  // deadline passed, 50 still available
  expectTimeout([&] { limiter.acquire(1, clock_.now()); },
                "Reached timeout while waiting for bandwidth to be granted");
  EXPECT_EQ(source_->asked().size(), 1U);
  EXPECT_EQ(limiter.getStats().windowBytes, 101U);  // the failed request is in the history
}

TEST_F(BandwidthLimiterTest, DisabledLimiterLetsEveryRequestPassWithoutAsking) {
  BandwidthLimiter& limiter = makeLimiter();
  limiter.disable();
  limiter.acquire(1 << 30, clock_.now());
  limiter.acquire(0, clock_.now());
  EXPECT_TRUE(source_->asked().empty());
  EXPECT_TRUE(limiter.isIdle());
}

TEST_F(BandwidthLimiterTest, DisablingLetsTheSleepingHeadAndTheQueueThroughWithoutAsking) {
  BandwidthLimiter& limiter = makeLimiter();
  clock_.setAutoAdvance(false);
  source_->thenGrant(grant(0, 1'000'000, 1'000'000));
  std::thread head([&] { limiter.acquire(100, clock_.now() + kFar); });
  ASSERT_TRUE(clock_.awaitWaiters(1));  // asleep until the retry delay has passed
  std::thread queued([&] { limiter.acquire(50, clock_.now() + kFar); });
  ASSERT_TRUE(clock_.awaitWaiters(2));
  limiter.disable();
  clock_.advance(std::chrono::seconds(1));
  head.join();
  queued.join();
  EXPECT_EQ(source_->asked().size(), 1U);
  EXPECT_EQ(limiter.getStats().windowBytes, 150U);
}

TEST_F(BandwidthLimiterTest, IdleOnlyWithoutAUsableGrant) {
  BandwidthLimiter& limiter = makeLimiter();
  EXPECT_TRUE(limiter.isIdle());
  source_->thenGrant(grant(100, 1'000'000));
  limiter.acquire(10, clock_.now() + kSecond);
  EXPECT_FALSE(limiter.isIdle());
  clock_.advance(std::chrono::nanoseconds(kSecond + 1));
  EXPECT_TRUE(limiter.isIdle());
}

// Each request is the head when it asks the source: the order of the askers is the order in
// which the requests are served.
thread_local int caller = -1;

TEST_F(BandwidthLimiterTest, QueuedRequestsWaitTheirTurnAndAreServedInArrivalOrder) {
  constexpr uint64_t kSize = 100;
  BandwidthLimiter& limiter = makeLimiter();
  std::mutex mutex;
  std::vector<int> askers;
  source_->otherwise([&](uint64_t) {
    std::lock_guard lock(mutex);
    askers.push_back(caller);
    return grant(kSize, 1'000'000, 1'000);  // one request's worth, then a pause
  });
  source_->closeGate();
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) {
    threads.emplace_back([&, id] {
      caller = id;
      limiter.acquire(kSize, clock_.now() + kFar);
    });
    if (id == 0) {
      source_->waitForRequests(1);
    } else {
      ASSERT_TRUE(clock_.awaitWaiters(id));  // queued behind the head
    }
  }
  BandwidthLimiter::Stats stats = limiter.getStats();
  EXPECT_EQ(stats.waitingRequests, 4U);
  EXPECT_EQ(stats.waitingBytes, 4 * kSize);
  source_->openGate();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(askers, (std::vector<int>{0, 1, 2, 3}));
  // The first head asked for itself alone; every later one for the requests still queued plus
  // those the window had served: always 4 requests' worth. Only the first grant was complete,
  // so the later heads waited for the retry delay first.
  EXPECT_EQ(source_->asked(), (std::vector<uint64_t>{kSize, 4 * kSize, 4 * kSize, 4 * kSize}));
  EXPECT_EQ(counter(name(), ".throttled"), 2U);
}

TEST_F(BandwidthLimiterTest, QueuedRequestPastItsDeadlineLeavesWithoutTrace) {
  BandwidthLimiter& limiter = makeLimiter();
  source_->closeGate();
  std::thread head([&] { limiter.acquire(100, clock_.now() + kFar); });
  source_->waitForRequests(1);
  expectTimeout([&] { limiter.acquire(40, clock_.now()); },
                "Reached timeout while waiting for bandwidth");
  BandwidthLimiter::Stats stats = limiter.getStats();
  EXPECT_EQ(stats.waitingRequests, 1U);
  EXPECT_EQ(stats.waitingBytes, 100U);
  source_->openGate();
  head.join();
  EXPECT_EQ(limiter.getStats().windowBytes, 100U);
}

// Grants a hostile or broken master could send: none may make the head ask in a tight loop or
// overflow a time computation (the sanitizers report signed overflow).
TEST_F(BandwidthLimiterTest, HostileGrantsNeitherSpinNorOverflow) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    BandwidthGrant answer;
    bool served;
  } cases[] = {
      {"full grant valid for no time", grant(kMax, 0), true},
      {"nothing granted, no delay", grant(0, 1'000'000, 0), false},
      {"half granted, no delay", BandwidthGrant{0, 1, 1'000'000, 0, 0}, true},
      {"endless validity and window", grant(1000, kMax, 0, kMax), true},
      {"endless retry delay", grant(1, kMax, kMax, kMax), false},
      {"everything at its maximum", BandwidthGrant{kMax, kMax, kMax, kMax, kMax}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    clock.setAutoAdvance(true);
    auto source = std::make_shared<ScriptedSource>(clock);
    source->otherwise([answer = c.answer](uint64_t) { return answer; });
    BandwidthLimiter limiter(name(), source, clock);
    int64_t start = clock.now();
    if (c.served) {
      limiter.acquire(2, start + kSecond);
    } else {
      EXPECT_THROW(limiter.acquire(2, start + kSecond), TimeoutException);
    }
    EXPECT_LE(source->asked().size(), 101U);
    std::vector<int64_t> times = source->askedAt();
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], BandwidthLimiter::kMinRequestIntervalNs);
    }
    (void)limiter.getStats();
    EXPECT_NO_FATAL_FAILURE((void)limiter.isIdle());
  }
}

// Against a local token bucket the bytes served never exceed what the bucket could give: its
// initial level plus its rate over the time that passed.
TEST_F(BandwidthLimiterTest, ServedBytesNeverExceedTheBucketsBudget) {
  constexpr uint64_t kRate = 1 << 20;
  constexpr uint64_t kInitial = 64 << 10;
  auto bucket = std::make_shared<TokenBucketBandwidthSource>(clock_, kRate, 256 << 10, kInitial);
  BandwidthLimiter limiter(name(), bucket, clock_);
  int64_t start = clock_.now();
  uint64_t served = 0;
  for (uint64_t i = 0; i < 200; ++i) {
    uint64_t bytes = 1 + (i * 7919) % (96 << 10);
    limiter.acquire(bytes, clock_.now() + kFar);
    served += bytes;
    double seconds = static_cast<double>(clock_.now() - start) / kSecond;
    ASSERT_LE(static_cast<double>(served), kInitial + kRate * seconds + 1) << "request " << i;
  }
  EXPECT_GT(clock_.now() - start, 5 * kSecond);
}

TEST(TokenBucketBandwidthSourceTest, GrantsWhatTheBucketHoldsRoundedToWholeBytes) {
  test::FakeClock clock;
  TokenBucketBandwidthSource source(clock, 1000, 5000, 2000);
  EXPECT_EQ(source.request(1500), (BandwidthGrant{0, 1500, 1'000'000, 1'000'000, 1'000'000}));
  EXPECT_EQ(source.request(1500).grantedBytes, 500U);
  clock.advance(std::chrono::microseconds(1500));  // 1.5 bytes at 1000 B/s
  EXPECT_EQ(source.request(100).grantedBytes, 2U);
  source.reconfigure(1'000'000, 5000);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(source.request(10'000).grantedBytes, 5000U);
}

}  // namespace
}  // namespace lyr
