// Reads and writes wait for the bandwidth the master grants to their file's storage node group.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/special_file.h"
#include "core/stats_registry.h"
#include "protocol/request_context.h"
#include "tests/data/data_service_harness.h"
#include "tests/master/master_client_test_util.h"
#include "tests/master/master_test_client.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// With this flag the tests expect the caller's uid in bandwidth requests and in the limiter
// listing; flags of 0 limit the group without relying on either.
constexpr uint64_t kPerUidLimits = 0x1;

// The storage node group of every file of the test cluster.
constexpr const char* kGroup = "_";

// Limits the bandwidth of the files' group and waits until the service lists the limit.
void limitTheGroup(DataServiceHarness& h, uint64_t flags) {
  // The new limit reaches the service asynchronously, so a read or write issued straight after
  // this call could still pass unlimited. Callers depend on the wait below.
  h.testCluster().setBandwidthLimits(flags, {kGroup});
  const std::unique_ptr<SpecialFile> listing = h.service().createQosSpecialFile();
  auto& content = dynamic_cast<CachedReadSpecialFile&>(*listing);
  ASSERT_TRUE(eventually([&] {
    // The leading newline ties the match to the start of a line: a bare "_" could turn up inside
    // any other word of the listing.
    return content.generateContent().find(std::string("\n") + kGroup) != std::string::npos;
  }));
}

// Sums every counter under the pread histogram prefix, whichever bucket a sample fell into. The
// registry is shared by the whole process, so only the difference between two calls means
// anything.
uint64_t preadSampleCount() {
  uint64_t samples = 0;
  for (const auto& [name, value] : StatsRegistry::instance().snapshot()) {
    if (name.starts_with("histograms.pread.")) {
      samples += value;
    }
  }
  return samples;
}

TEST(DataServiceQosTest, ReadsAndWritesOfALimitedGroupAskForBandwidthInTheCallersName) {
  DataServiceHarness h;
  RequestContext::current().uid = 1234;
  const uint64_t descriptor = h.open("f");
  std::vector<uint8_t> data(1000, 5);
  h.service().pwrite(descriptor, 0, data.size(), data.data());
  h.service().pread(descriptor, 0, data.size(), data.data());
  // Establishes the baseline: the requests checked below can only come from the second write and
  // read.
  EXPECT_TRUE(h.testCluster().bandwidthRequests().empty());  // no group is limited yet

  limitTheGroup(h, kPerUidLimits);
  h.service().pwrite(descriptor, 0, data.size(), data.data());
  h.service().pread(descriptor, 0, data.size(), data.data());
  const auto requests = h.testCluster().bandwidthRequests();
  ASSERT_FALSE(requests.empty());
  uint64_t granted = 0;
  for (const BandwidthRequestRecord& request : requests) {
    EXPECT_EQ(request.group, kGroup);
    EXPECT_EQ(request.uid, 1234u);
    granted += request.granted;
  }
  // One write and one read of 1000 bytes need at least 2000 granted; the master may grant more
  // than was asked for.
  EXPECT_GE(granted, 2 * data.size());
  // The tests share this thread's context, so uid 1234 would otherwise carry over into later ones.
  RequestContext::current() = {};
}

TEST(DataServiceQosTest, WithoutBandwidthReadsAndWritesFailAtTheRequestTimeout) {
  struct Case {
    const char* name;
    bool write;
    const char* text;
  };
  // Each case builds its own harness, so the descriptor is 1 in both texts; 0 and 10 are the
  // offset and the size.
  const Case cases[] = {
      {"read", false,
       "DataService::pread(1, 0, 10) failed\n"
       "  caused by: failed while waiting for IO assignment for reading file /f\n"
       "  caused by: Reached timeout while waiting for bandwidth to be granted"},
      {"write", true,
       "DataService::pwrite(1, 0, 10) failed\n"
       "  caused by: failed while waiting for IO assignment for writing file /f\n"
       "  caused by: Reached timeout while waiting for bandwidth to be granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataServiceHarness h({.fakeClock = true});
    const uint64_t descriptor = h.open("f");
    // The budget is zero before the limit takes effect, so no grant can slip through in between.
    h.testCluster().setBandwidthBudget(kGroup, 0);
    limitTheGroup(h, 0);
    const int64_t start = h.clock().now();
    const uint64_t samples = preadSampleCount();
    uint8_t buffer[10] = {};
    auto e = thrown<DataServiceException>([&] {
      if (c.write) {
        h.service().pwrite(descriptor, 0, sizeof buffer, buffer);
      } else {
        h.service().pread(descriptor, 0, sizeof buffer, buffer);
      }
    });
    EXPECT_EQ(e.message(), c.text);
    // The 30 seconds pass on the fake clock, not in real time.
    EXPECT_GE(h.clock().now() - start, std::chrono::nanoseconds(30s).count());
    // The wait comes before any data is fetched, so the reader is never asked.
    EXPECT_EQ(h.reader(0)->readCount(), 0);
    // A read that times out is still measured, adding one sample; a write adds none to the pread
    // histograms.
    EXPECT_EQ(preadSampleCount(), samples + (c.write ? 0 : 1));
  }
}

TEST(DataServiceQosTest, AReadWaitingForBandwidthHoldsUpNoOtherCallOnTheFile) {
  DataServiceHarness h({.fakeClock = true});
  // Time must stand still here, or the read would run into its timeout before the sync is tried.
  h.clock().setAutoAdvance(false);
  const uint64_t descriptor = h.open("f");
  h.testCluster().setBandwidthBudget(kGroup, 0);
  limitTheGroup(h, 0);
  auto read = std::async(std::launch::async, [&] {
    uint8_t buffer[10];
    h.service().pread(descriptor, 0, sizeof buffer, buffer);
  });
  ASSERT_TRUE(h.clock().awaitWaiters(1));  // the read sleeps until the master grants more
  // A sync takes the file's key: it must not wait for the read.
  auto sync = std::async(std::launch::async,
                         [&] { return h.service().fdatasync(descriptor, SyncMode::kWait); });
  EXPECT_EQ(sync.wait_for(10s), std::future_status::ready);
  // Still pending after the sync has finished, which shows that the two really overlapped.
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  h.clock().setAutoAdvance(true);
  // One second past the 30-second request timeout, so the read gives up and its thread can end.
  h.clock().advance(31s);
  EXPECT_THROW(read.get(), DataServiceException);
  EXPECT_FALSE(sync.get());
}

TEST(DataServiceQosTest, MaintenanceDropsIdleLimitersEveryThirtySeconds) {
  DataServiceHarness h({.fakeClock = true});
  RequestContext::current().uid = 1234;
  const uint64_t descriptor = h.open("f");
  limitTheGroup(h, kPerUidLimits);
  uint8_t buffer[10];
  h.service().pread(descriptor, 0, sizeof buffer, buffer);
  const std::unique_ptr<SpecialFile> listing = h.service().createQosSpecialFile();
  auto& content = dynamic_cast<CachedReadSpecialFile&>(*listing);
  EXPECT_NE(content.generateContent().find("1234"), std::string::npos);  // the user's limiter
  h.clock().advance(30s);  // its grant has run out: idle
  // Polled because the limiter need not be gone the moment the clock is advanced.
  EXPECT_TRUE(
      eventually([&] { return content.generateContent().find("1234") == std::string::npos; }));
  RequestContext::current() = {};
}

}  // namespace
}  // namespace lyr::test
