// MetadataNotificationsDispatcher: immediate delivery in order, one repeat per directory carrying
// the latest notification, handler failures, and prompt shutdown with repeats pending.
#include "metadata/metadata_notifications_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "config/configuration.h"
#include "core/clock.h"
#include "core/exception.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

// Records what the handler receives and when.
class Recorder {
 public:
  struct Delivery {
    MetadataChangeNotification notification;
  };

  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // dispatcher. The tests hold it in the fixture and the dispatcher in a local variable, which is
  // destroyed first.
  MetadataNotificationsDispatcher::Handler handler() {
    return [this](const MetadataChangeNotification& n) {
      // Deliveries arrive on another thread than the one that reads them in waitFor, hence the
      // shared mutex.
      std::lock_guard lock(mutex_);
      deliveries_.push_back({n});
      changed_.notify_all();
    };
  }
  // Waits until `count` deliveries arrived (at most `limit`) and returns them all.
  std::vector<Delivery> waitFor(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // A timeout is not a failure: whatever has arrived is returned. Asking for one more than
    // expected with a short limit therefore checks that nothing extra came, and a limit of 0ms
    // takes a snapshot.
    changed_.wait_for(lock, limit, [&] { return deliveries_.size() >= count; });
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

MetadataChangeNotification inDirectory(uint32_t id, const std::string& directory) {
  return {id, directory, "", 0x01, 0};
}

class MetadataNotificationsDispatcherTest : public ::testing::Test {
 protected:
  // A delay of zero turns repeats off, so each post gives a single delivery unless a test sets
  // another delay.
  void SetUp() override { setRepeatDelay(0ms); }
  void TearDown() override { gConfiguration.reset(); }
  // Assigning frees the previous configuration, so call this before a dispatcher is built, not
  // while one is running.
  static void setRepeatDelay(std::chrono::microseconds delay) {
    gConfiguration = std::make_unique<Configuration>();
    gConfiguration->metawatchRepeatDelay = delay;
  }

  Recorder recorder_;
};

TEST_F(MetadataNotificationsDispatcherTest, WithoutRepeatsEachIsDeliveredOnceInOrder) {
  MetadataNotificationsDispatcher dispatcher;
  dispatcher.setHandler(recorder_.handler());
  for (uint32_t id = 1; id <= 50; ++id) dispatcher.post(inDirectory(id, "/d"));
  auto deliveries = recorder_.waitFor(50);
  ASSERT_EQ(deliveries.size(), 50u);
  for (uint32_t id = 1; id <= 50; ++id) EXPECT_EQ(deliveries[id - 1].notification.id, id);
  // Waits for a 51st delivery that must not come, which would be a repeat.
  EXPECT_EQ(recorder_.waitFor(51, 100ms).size(), 50u);
}

TEST_F(MetadataNotificationsDispatcherTest, ADirectoryGetsOneRepeatWithTheLatestFields) {
  setRepeatDelay(1200ms);
  // Declared before the dispatcher, which is built on it, so that it is destroyed after it.
  test::FakeClock clock;
  MetadataNotificationsDispatcher dispatcher(clock);
  dispatcher.setHandler(recorder_.handler());
  auto ids = [](const std::vector<Recorder::Delivery>& deliveries) {
    std::vector<uint32_t> result;
    for (const auto& d : deliveries) result.push_back(d.notification.id);
    return result;
  };
  // Sent at fake time 0, so its repeat would be due at 1200ms. The next post for "/d" at 500ms
  // replaces it, which moves the repeat to 1700ms.
  dispatcher.post({1, "/d", "/d/x", 0x02, 7});
  ASSERT_EQ(recorder_.waitFor(1).size(), 1u);
  clock.advance(500ms);
  dispatcher.post(inDirectory(2, "/d"));
  dispatcher.post(inDirectory(3, "/e"));
  // Without a directory there is nothing to repeat, so id 4 appears once in the final list.
  dispatcher.post({4, "", "/no/directory", 0x08, 0});
  ASSERT_EQ(ids(recorder_.waitFor(4)), (std::vector<uint32_t>{1, 2, 3, 4}));

  // Time must not move until the dispatcher is waiting on the fake clock.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1199ms);  // the first repeat of /d is gone; the second is not due yet
  // The clock now stands at 1699ms, past the 1200ms of the replaced repeat and 1ms short of the
  // new ones.
  EXPECT_EQ(recorder_.waitFor(5, 100ms).size(), 4u);
  clock.advance(1ms);
  auto deliveries = recorder_.waitFor(6);
  // At 1700ms the repeats for "/d" and "/e" both come, in posting order. Id 1 is not repeated,
  // since id 2 took its place.
  EXPECT_EQ(ids(deliveries), (std::vector<uint32_t>{1, 2, 3, 4, 2, 3}));
  EXPECT_EQ(deliveries[4].notification, inDirectory(2, "/d"));
  // A repeat does not schedule another one, however much time passes.
  clock.advance(1h);
  EXPECT_EQ(recorder_.waitFor(7, 100ms).size(), 6u);
}

TEST_F(MetadataNotificationsDispatcherTest, WithoutAHandlerNotificationsAreDroppedSilently) {
  test::CapturedLog log;
  {
    MetadataNotificationsDispatcher dispatcher;
    for (uint32_t id = 1; id <= 3; ++id) dispatcher.post(inDirectory(id, "/d"));
    dispatcher.setHandler(recorder_.handler());
    dispatcher.setHandler(nullptr);
    dispatcher.post(inDirectory(4, "/d"));
  }
  // Ids 1 to 3 may still be queued while the handler is briefly set, so whether they arrive
  // depends on timing. Id 4 was posted after the handler was cleared and must not arrive.
  for (const auto& d : recorder_.waitFor(1, 0ms)) EXPECT_LT(d.notification.id, 4u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(MetadataNotificationsDispatcherTest, AFailingHandlerIsLoggedAndDeliveryGoesOn) {
  test::CapturedLog log;
  MetadataNotificationsDispatcher dispatcher;
  auto record = recorder_.handler();
  // Throws one error with a status and one with plain text, to check that both kinds are caught
  // and logged with their message.
  dispatcher.setHandler([&](const MetadataChangeNotification& n) {
    if (n.id == 1) throw LyrError(LyrStatus::kNoSuchFileOrDirectory);
    if (n.id == 2) throw Exception("broken");
    record(n);
  });
  for (uint32_t id = 1; id <= 3; ++id) dispatcher.post(inDirectory(id, "/d"));
  // Delivery is in order, so once id 3 has arrived both failures are already in the log.
  ASSERT_EQ(recorder_.waitFor(1).size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[WARNING] Could not handle metadata change notification: No such "
                             "file or directory",
                             "[WARNING] Could not handle metadata change notification: broken"}));
}

TEST_F(MetadataNotificationsDispatcherTest, DestructionDoesNotWaitForPendingRepeats) {
  setRepeatDelay(60s);
  const int64_t start = steadyNowNs();
  {
    MetadataNotificationsDispatcher dispatcher;
    dispatcher.setHandler(recorder_.handler());
    dispatcher.post(inDirectory(1, "/d"));
    ASSERT_EQ(recorder_.waitFor(1).size(), 1u);
  }
  // Five seconds leaves room for a slow machine yet is far below the 60s a destructor waiting for
  // the repeat would take.
  EXPECT_LT(steadyNowNs() - start, 5'000'000'000);
  // The pending repeat is discarded at shutdown, not delivered early.
  EXPECT_EQ(recorder_.waitFor(2, 0ms).size(), 1u);
}

}  // namespace
}  // namespace lyr
