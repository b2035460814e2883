/*
 * Checks a background service that steps queued readers until a step returns false or throws. A
 * scripted reader takes the place of a real one: its gate holds a step in flight so a test can
 * enqueue again or destroy the service at a known moment, and its counters show what the workers
 * did. Gated tests close the gate before enqueueing, wait for the step to begin, act, then open
 * it. The others wait until queued() falls to zero.
 */
#include "read/stripe_prefetch_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "master/master_client.h"
#include "tests/master/master_test_client.h"
#include "tests/support/apr_init.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// APR is initialized before the client is first built, so apr_terminate is registered earlier and
// runs after the client's destructor at exit.
MasterClient& idleMaster() {
  ensureAprInitialized();
  static MasterClient client([] {});
  return client;
}

// A reader whose steps follow a script: how many return true, whether the last throws, and an
// optional gate that holds a step until the test opens it. Records the order of steps.
class ScriptedReader : public FileReader {
 public:
  // A null `order` turns recording off, and `orderMutex` is dereferenced only when `order` is set,
  // so pass both or neither.
  ScriptedReader(std::string name, int moreSteps, std::vector<std::string>* order,
                 std::mutex* orderMutex)
      : FileReader(std::move(name), 1, 1, idleMaster()),
        moreSteps_(moreSteps),
        order_(order),
        orderMutex_(orderMutex) {}

  ReadResult read(uint64_t, uint64_t, uint64_t, uint8_t*, const Deadline&) override { return {}; }
  Status describe() override { return {}; }

  bool prefetchStep(std::chrono::microseconds) override {
    const int running = ++concurrent_;
    maxConcurrent_ = std::max(maxConcurrent_.load(), running);
    {
      std::unique_lock lock(gateMutex_);
      // Counted before the wait, so waitForSteps() sees a step that the gate still holds. Steps
      // and test wait on the same condition variable, hence notify_all.
      ++steps_;
      gateCondition_.notify_all();
      gateCondition_.wait(lock, [this] { return !gated_; });
    }
    if (order_ != nullptr) {
      std::lock_guard lock(*orderMutex_);
      order_->push_back(path());
    }
    --concurrent_;
    if (throws_) throw std::runtime_error("step failed");
    // The old value decides: with 3 the calls return true, true, true, false, which makes four
    // steps. With 0 the first call already returns false.
    return moreSteps_-- > 0;
  }

  void gate() {
    std::lock_guard lock(gateMutex_);
    gated_ = true;
  }
  void open() {
    std::lock_guard lock(gateMutex_);
    gated_ = false;
    gateCondition_.notify_all();
  }
  // Waits until `count` steps have begun.
  bool waitForSteps(int count) {
    // The limit turns a step that never begins into a failed assertion instead of a hung test.
    std::unique_lock lock(gateMutex_);
    return gateCondition_.wait_for(lock, 10s, [&] { return steps_ >= count; });
  }
  int steps() {
    std::lock_guard lock(gateMutex_);
    return steps_;
  }
  std::atomic<bool> throws_{false};
  std::atomic<int> maxConcurrent_{0};

 private:
  std::atomic<int> moreSteps_;
  std::atomic<int> concurrent_{0};
  std::vector<std::string>* order_;
  std::mutex* orderMutex_;
  // Guards gated_ and steps_.
  std::mutex gateMutex_;
  std::condition_variable gateCondition_;
  bool gated_ = false;
  int steps_ = 0;
};

std::shared_ptr<ScriptedReader> reader(const char* name, int moreSteps,
                                       std::vector<std::string>* order = nullptr,
                                       std::mutex* orderMutex = nullptr) {
  return std::make_shared<ScriptedReader>(name, moreSteps, order, orderMutex);
}

TEST(StripePrefetchServiceTest, StepsUntilNoMoreWork) {
  StripePrefetchService service(2);
  auto r = reader("a", 3);
  service.enqueue(r);
  ASSERT_TRUE(eventually([&] { return service.queued() == 0; }));
  EXPECT_EQ(r->steps(), 4);  // three that found more, one that did not
  // Only the test's pointer is left, so the service keeps no reference to a finished reader.
  EXPECT_EQ(r.use_count(), 1);
}

TEST(StripePrefetchServiceTest, FailingStepEndsTheReadersWork) {
  StripePrefetchService service(1);
  auto r = reader("a", 100);
  r->throws_ = true;
  service.enqueue(r);
  ASSERT_TRUE(eventually([&] { return service.queued() == 0; }));
  EXPECT_EQ(r->steps(), 1);
}

TEST(StripePrefetchServiceTest, EnqueueDuringAStepEarnsOneMore) {
  StripePrefetchService service(1);
  // No step reports more work, so a second step can come only from the enqueue made during the
  // first.
  auto r = reader("a", 0);
  r->gate();
  service.enqueue(r);
  ASSERT_TRUE(r->waitForSteps(1));
  service.enqueue(r);  // running: marked again
  service.enqueue(r);  // still once
  EXPECT_EQ(service.queued(), 1u);
  r->open();
  ASSERT_TRUE(eventually([&] { return service.queued() == 0; }));
  EXPECT_EQ(r->steps(), 2);
}

TEST(StripePrefetchServiceTest, ReadersTakeTurnsOneStepEach) {
  // Declared before the service and so destroyed after it; the workers write to both through the
  // readers.
  std::vector<std::string> order;
  std::mutex orderMutex;
  StripePrefetchService service(1);
  // Holds the only worker until a and b are both queued; otherwise a could take several steps
  // before b arrives.
  auto blocker = reader("gate", 0, &order, &orderMutex);
  blocker->gate();
  service.enqueue(blocker);
  ASSERT_TRUE(blocker->waitForSteps(1));
  auto a = reader("a", 2, &order, &orderMutex);
  auto b = reader("b", 2, &order, &orderMutex);
  service.enqueue(a);
  service.enqueue(b);
  service.enqueue(a);  // idle and queued: nothing changes
  blocker->open();
  ASSERT_TRUE(eventually([&] { return service.queued() == 0; }));
  std::lock_guard lock(orderMutex);
  // Two steps that found more plus a last one give a and b three turns each, alternating.
  EXPECT_EQ(order, (std::vector<std::string>{"gate", "a", "b", "a", "b", "a", "b"}));
}

TEST(StripePrefetchServiceTest, NoReaderIsSteppedTwiceAtOnce) {
  StripePrefetchService service(4);
  std::vector<std::shared_ptr<ScriptedReader>> readers;
  for (const char* name : {"a", "b"}) {
    readers.push_back(reader(name, 50));
    service.enqueue(readers.back());
  }
  for (int i = 0; i < 200; ++i) service.enqueue(readers[i % 2]);
  ASSERT_TRUE(eventually([&] { return service.queued() == 0; }));
  for (auto& r : readers) EXPECT_EQ(r->maxConcurrent_.load(), 1);
}

TEST(StripePrefetchServiceTest, WithoutWorkersNothingIsSteppedAndReadersAreReleased) {
  auto r = reader("a", 5);
  {
    StripePrefetchService service(0);
    service.enqueue(r);
    EXPECT_EQ(service.queued(), 1u);
    // One reference is the test's, the other the queue's.
    EXPECT_EQ(r.use_count(), 2);
  }
  EXPECT_EQ(r->steps(), 0);
  EXPECT_EQ(r.use_count(), 1);
}

TEST(StripePrefetchServiceTest, DestructionWaitsForRunningSteps) {
  auto r = reader("a", 5);
  std::atomic<bool> destroyed{false};
  {
    auto service = std::make_unique<StripePrefetchService>(1);
    r->gate();
    service->enqueue(r);
    ASSERT_TRUE(r->waitForSteps(1));
    // The gate opens while reset() is blocked in the destructor, so `destroyed` must still be
    // false at that moment.
    std::thread opener([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(destroyed.load());
      r->open();
    });
    service.reset();
    destroyed = true;
    opener.join();
  }
  // The script had five more steps, but destruction lets only the running one finish.
  EXPECT_EQ(r->steps(), 1);
  EXPECT_EQ(r.use_count(), 1);
}

}  // namespace
}  // namespace lyr::test
