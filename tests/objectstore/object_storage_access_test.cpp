// The credentials cache against a scripted master: one request per link in flight, waiting
// readers served by it, renewal ahead of expiry in the background, failures reported to every
// caller and never answered with expired or empty credentials.
#include "objectstore/object_storage_access.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "tests/support/captured_log.h"
#include "tests/support/eventually.h"

namespace lyr {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStartMs = 1'700'000'000'000;

// A master whose answers a test scripts: each request takes the next script step (a lifetime in
// milliseconds, or a failure), and may be held until the test releases it.
class ScriptedMaster {
 public:
  struct Step {
    int64_t lifetimeMs = 60'000;
    bool fail = false;
  };

  explicit ScriptedMaster(std::atomic<int64_t>& now) : now_(now) {}

  void script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    steps_ = std::move(steps);
  }
  // Requests from the `n`-th on wait until release().
  void holdFrom(int n) {
    std::lock_guard lock(mutex_);
    holdFrom_ = n;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holdFrom_ = INT_MAX;
    changed_.notify_all();
  }
  // Waits until `n` requests have arrived.
  bool waitForRequests(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return requests_ >= n; });
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  AwsS3AccessInfo fetch(const std::string& link) {
    std::unique_lock lock(mutex_);
    const int n = ++requests_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return n < holdFrom_; });
    const Step step = n <= static_cast<int>(steps_.size()) ? steps_[n - 1] : Step{};
    if (step.fail) throw Exception("master says no (" + link + ")");
    AwsS3AccessInfo info;
    info.bucket = "bucket";
    info.region = "eu-west-1";
    info.accessKeyId = "KEY" + std::to_string(n);
    info.secretAccessKey = "secret" + std::to_string(n);
    info.sessionToken = "token" + std::to_string(n);
    info.expiration = now_.load() + step.lifetimeMs;
    return info;
  }

 private:
  std::atomic<int64_t>& now_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Step> steps_;
  int holdFrom_ = INT_MAX;
  int requests_ = 0;
};

class ObjectStorageAccessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ObjectStorageAccess> makeAccess(std::chrono::microseconds prefetchPeriod = 60s) {
    return std::make_unique<ObjectStorageAccess>(
        [this](const std::string& link) { return master_.fetch(link); }, prefetchPeriod,
        [this] { return now_.load(); });
  }
  static uint64_t counter(const char* name) {
    return StatsRegistry::instance().getCounter(name).load();
  }

  std::atomic<int64_t> now_{kStartMs};
  ScriptedMaster master_{now_};
};

TEST_F(ObjectStorageAccessTest, ReadersArrivingDuringTheFirstFetchShareItsAnswer) {
  auto access = makeAccess();
  const uint64_t syncBefore = counter("ObjectStorageAccess.aws.syncAccessRequests");
  master_.holdFrom(1);
  std::vector<std::future<std::shared_ptr<const AwsS3AccessInfo>>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [&] { return access->getAccessInfo("link"); }));
  }
  ASSERT_TRUE(master_.waitForRequests(1));
  std::this_thread::sleep_for(50ms);  // the others reach the wait
  master_.release();
  auto first = readers[0].get();
  EXPECT_EQ(first->accessKeyId, "KEY1");
  for (size_t i = 1; i < readers.size(); ++i) EXPECT_EQ(readers[i].get(), first);
  EXPECT_EQ(master_.requests(), 1);
  EXPECT_EQ(counter("ObjectStorageAccess.aws.syncAccessRequests") - syncBefore, 1u);
}

TEST_F(ObjectStorageAccessTest, CredentialsWithinOneSecondOfExpiryAreFetchedAgainAtOnce) {
  struct Case {
    int64_t leftMs;
    bool fetchedAgain;
  };
  for (const Case& c : {Case{1001, false}, Case{1000, true}, Case{-5, true}}) {
    SCOPED_TRACE(c.leftMs);
    ScriptedMaster master(now_);
    master.script({{60'000}, {60'000}});
    ObjectStorageAccess access([&](const std::string& l) { return master.fetch(l); },
                               std::chrono::microseconds(0), [this] { return now_.load(); });
    auto first = access.getAccessInfo("link");
    now_ = first->expiration - c.leftMs;
    auto second = access.getAccessInfo("link");
    EXPECT_EQ(second->accessKeyId, c.fetchedAgain ? "KEY2" : "KEY1");
    EXPECT_EQ(master.requests(), c.fetchedAgain ? 2 : 1);
    now_ = kStartMs;
  }
}

TEST_F(ObjectStorageAccessTest, CredentialsDueForRenewalAreRenewedInTheBackground) {
  auto access = makeAccess(60s);
  master_.script({{30'000}, {600'000}});
  const uint64_t asyncBefore = counter("ObjectStorageAccess.aws.asyncAccessRequests");
  auto first = access->getAccessInfo("link");  // 30 s left: returned, and queued for renewal
  EXPECT_EQ(first->accessKeyId, "KEY1");
  ASSERT_TRUE(master_.waitForRequests(2));
  for (int i = 0; i < 200 && access->getAccessInfo("link")->accessKeyId != "KEY2"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(access->getAccessInfo("link")->accessKeyId, "KEY2");
  EXPECT_EQ(counter("ObjectStorageAccess.aws.asyncAccessRequests") - asyncBefore, 1u);
  EXPECT_EQ(master_.requests(), 2);  // the renewed set is not due: no more requests
}

TEST_F(ObjectStorageAccessTest, AFailedFetchFailsEveryWaiterAndTheNextCallAsksAgain) {
  auto access = makeAccess();
  master_.script({{0, true}});
  master_.holdFrom(1);
  std::vector<std::future<void>> readers;
  std::mutex tidsMutex;
  std::vector<pid_t> tids;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      {
        std::lock_guard lock(tidsMutex);
        tids.push_back(::gettid());
      }
      access->getAccessInfo("link");
    }));
  }
  ASSERT_TRUE(master_.waitForRequests(1));
  // Every reader must be waiting for the fetch before it fails: one that came later would ask
  // the master again. A loaded machine can start a thread late, so wait until all three sleep.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(tidsMutex);
    if (tids.size() < 3) return false;
    for (pid_t tid : tids) {
      std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t end = line.rfind(')');
      if (end == std::string::npos || line.compare(end, 3, ") S") != 0) return false;
    }
    return true;
  }));
  std::this_thread::sleep_for(50ms);
  master_.release();
  for (auto& reader : readers) {
    try {
      reader.get();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("could not retrieve AWS access credentials\n  caused by: "
                                            "master says no (link)", 0),
                0u)
          << e.what();
    }
  }
  EXPECT_EQ(master_.requests(), 1);
  EXPECT_EQ(access->getAccessInfo("link")->accessKeyId, "KEY2");
}

// A reader that finds its credentials expiring while a renewal is in flight waits for it; when
// the renewal fails it asks the master itself instead of taking the expired set.
TEST_F(ObjectStorageAccessTest, AWaiterOnAFailedRenewalFetchesOnceItself) {
  test::CapturedLog log;
  for (bool secondFails : {false, true}) {
    SCOPED_TRACE(secondFails);
    ScriptedMaster master(now_);
    master.script({{30'000}, {0, true}, {600'000, secondFails}});
    ObjectStorageAccess access([&](const std::string& l) { return master.fetch(l); }, 60s,
                               [this] { return now_.load(); });
    master.holdFrom(2);
    auto first = access.getAccessInfo("link");  // due: the renewal starts in the background
    ASSERT_TRUE(master.waitForRequests(2));
    now_ = first->expiration - 500;  // expiring while the renewal is in flight
    auto waiter = std::async(std::launch::async, [&] { return access.getAccessInfo("link"); });
    std::this_thread::sleep_for(50ms);
    master.release();
    if (secondFails) {
      EXPECT_THROW(waiter.get(), Exception);
    } else {
      EXPECT_EQ(waiter.get()->accessKeyId, "KEY3");
    }
    EXPECT_EQ(master.requests(), 3);
    now_ = kStartMs;
  }
  EXPECT_TRUE(log.contains("[WARNING] Request to refresh credentials for link failed: master says no"));
}

TEST_F(ObjectStorageAccessTest, ARefusedSetIsReplacedByTheNextCall) {
  auto access = makeAccess(0s);
  auto first = access->getAccessInfo("link");
  access->forgetRefusedSet("link", std::make_shared<AwsS3AccessInfo>(*first));  // another set
  EXPECT_EQ(access->getAccessInfo("link"), first);
  access->forgetRefusedSet("link", first);
  EXPECT_EQ(access->getAccessInfo("link")->accessKeyId, "KEY2");
}

}  // namespace
}  // namespace lyr
