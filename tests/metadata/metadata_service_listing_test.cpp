// MetadataService listings and volume statistics: order, names, the attribute cache a listing
// fills (and the Apple Double companions it rules out), names that would break keys, the quota
// clamp and the statistics cache.
#include <gtest/gtest.h>

#include <chrono>

#include "metadata/quota_clamp.h"
#include "protocol/namespace_messages.h"
#include "protocol/quota_messages.h"
#include "protocol/request_context.h"
#include "tests/support/captured_log.h"
#include "tests/metadata/metadata_service_test_util.h"
#include "tests/protocol/golden_replies.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// Counting requests of this type before and after a getattr tells whether the answer came from the
// cache or from the master.
constexpr uint32_t kLookup = cltoma::lookupPath::kType;
constexpr uint64_t kGiB = uint64_t{1} << 30;

std::vector<std::string> names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> result;
  for (const DirectoryEntry& e : entries) result.push_back(e.name);
  return result;
}

// A getDir reply listing `entryNames`, each a file of inode 10, 11, ...
std::vector<uint8_t> listingReply(const std::vector<std::string>& entryNames) {
  std::vector<uint8_t> entries;
  uint32_t inode = 10;
  for (const std::string& name : entryNames) {
    // One entry is a length byte, the name without a NUL, the inode and the attributes. The length
    // byte limits names to 255 bytes. The second name "a9" of a list gives 02, 'a', '9', inode 11,
    // then the file attributes.
    entries = concat({entries,
                      {static_cast<uint8_t>(name.size())},
                      std::vector<uint8_t>(name.begin(), name.end()),
                      u32Bytes(inode++),
                      golden::kFile});
  }
  // The stated length is the entries plus 4 for the word that precedes them.
  return concat({u32Bytes(matocl::getDir::kType), u32Bytes(4 + entries.size()),
                 hexBytes("00 00 00 2A"), entries});
}

class MetadataServiceListingTest : public ::testing::Test {
 protected:
  void SetUp() override { RequestContext::set(0, 0, 1); }

  // Makes /d with the given entries (files) and returns the listing's names.
  static void makeDirectory(MetadataServiceFixture& service,
                            const std::vector<std::string>& files) {
    service->mkdir("/d", 0755, 0, false);
    for (const std::string& name : files) service->mknod("/d/" + name, 0644, 0, 'f', 0);
  }

  TestCluster cluster_;
};

TEST_F(MetadataServiceListingTest, SortingIsByBytesAfterTheDotEntries) {
  for (bool sort : {true, false}) {
    SCOPED_TRACE(sort);
    // A cluster of its own for each setting keeps the scripted reply and the caches of one round
    // out of the other.
    TestCluster cluster;
    MetadataServiceFixture service(cluster,
                                   [&](Configuration& config) { config.sortReaddir = sort; });
    cluster.script(cltoma::getDir::kType, listingReply({".", "..", "b", "a9", "B", "a10", "a"}), 1);
    const auto listed = names(service->readDir("/"));
    // Plain byte order: "B" (0x42) comes before "a" (0x61), and "a10" before "a9" because '1' is
    // less than '9'. Neither case nor numeric value matters.
    const std::vector<std::string> sorted = {".", "..", "B", "a", "a10", "a9", "b"};
    const std::vector<std::string> asSent = {".", "..", "b", "a9", "B", "a10", "a"};
    EXPECT_EQ(listed, sort ? sorted : asSent);
  }
}

TEST_F(MetadataServiceListingTest, NamesThatWouldBreakKeysAreLeftOutWithOneWarning) {
  CapturedLog log;
  MetadataServiceFixture service(cluster_);
  // The explicit length 3 keeps the NUL inside the name; without it the string would end after
  // "c".
  cluster_.script(cltoma::getDir::kType,
                  listingReply({".", "..", "a/b", std::string("c\0d", 3), "ok"}), 1);
  EXPECT_EQ(names(service->readDir("/")), (std::vector<std::string>{".", "..", "ok"}));
  // Both bad names, "a/b" and the one with the NUL, are counted in a single line instead of one
  // warning each.
  EXPECT_EQ(log.count("[WARNING] Listing of /: left out 2 entries whose names hold '/' or a NUL "
                      "byte"),
            1u);
  // The good entry next to the rejected ones must still have been cached, so getattr needs no
  // lookup.
  const size_t before = service.requests(kLookup);
  service->getattr("/ok");
  EXPECT_EQ(service.requests(kLookup), before);
}

TEST_F(MetadataServiceListingTest, DecomposedNamesWhenAsked) {
  MetadataServiceFixture service(cluster_,
                                 [](Configuration& config) { config.decomposePaths = true; });
  service->mknod("/caf\xC3\xA9", 0644, 0, 'f', 0);
  const auto listed = names(service->readDir("/"));
  // The file was made with the single character C3 A9; the listing must give "e" followed by the
  // combining accent CC 81.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "cafe\xCC\x81"), listed.end());
}

TEST_F(MetadataServiceListingTest, AListingFillsTheAttributeCache) {
  MetadataServiceFixture service(cluster_);
  makeDirectory(service, {"x"});
  service->mknod("/top", 0644, 0, 'f', 0);
  service->readDir("/d");
  service->readDir("/");
  // Read after both listings, so that lookups made while creating or listing are not counted.
  const size_t before = service.requests(kLookup);
  // The listing of "/d" supplies "/d/x" and, through its dot entries, "/d/." and "/d/.."; the
  // listing of the root supplies "/top" and "/d".
  for (const char* path : {"/d/x", "/d/.", "/d/..", "/top", "/d"}) {
    SCOPED_TRACE(path);
    service->getattr(path);
  }
  EXPECT_EQ(service.requests(kLookup), before);
}

TEST_F(MetadataServiceListingTest, AppleDoubleCompanionsThatDoNotExistAreKnownMissing) {
  struct Case {
    const char* name;
    bool autocache;
    std::chrono::microseconds attributeTimeout;
    // Whether the listing is expected to leave a negative entry for "/d/._a". A zero attribute
    // timeout prevents that even with the option on.
    bool primed;
  };
  for (const Case& c : {Case{"on", true, 30s, true}, Case{"off", false, 30s, false},
                        Case{"no attribute cache", true, 0s, false}}) {
    SCOPED_TRACE(c.name);
    TestCluster cluster;
    MetadataServiceFixture service(cluster, [&](Configuration& config) {
      config.autocacheAppleDouble = c.autocache;
      config.fileAttributesCacheTimeout = c.attributeTimeout;
    });
    // "a" has no companion, so "._a" can be ruled out from the listing alone, while "b" has its
    // "._b".
    makeDirectory(service, {"a", "._b", "b"});
    service->readDir("/d");
    size_t before = service.requests(kLookup);
    EXPECT_EQ(thrown<LyrError>([&] { service->getattr("/d/._a"); }).status(),
              LyrStatus::kNoSuchFileOrDirectory);
    // The error is the same in every case; the lookup count shows whether it came from the cache
    // (no request) or from the master (one request).
    EXPECT_EQ(service.requests(kLookup), before + (c.primed ? 0 : 1));
    if (!c.primed) continue;
    before = service.requests(kLookup);
    // "._b" is itself a companion, and no negative entry is made for the companion of a companion,
    // so this goes to the master.
    EXPECT_THROW(service->getattr("/d/._._b"), LyrError);  // never primed
    EXPECT_EQ(service.requests(kLookup), before + 1);
  }
}

TEST_F(MetadataServiceListingTest, AListingOfADirectoryRemovedElsewhereDropsItsEntry) {
  MetadataServiceFixture service(cluster_);
  service->mkdir("/d", 0755, 0, false);
  // Makes sure an entry for "/d" is cached, so that there is something for the failed listing to
  // drop.
  service->getattr("/d");
  // Started after the setup, so the log holds nothing but the failed readDir.
  service.startReplayLog();
  {
    OtherSession other;
    FileAttributes parent;
    bool updated = false;
    // Removes "d" from the root, inode 1, through a different session, so the service does not
    // carry out the removal itself.
    other->rmdir(1, "d", parent, updated);
  }
  EXPECT_EQ(thrown<LyrError>([&] { service->readDir("/d"); }).status(),
            LyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(service.replayRecords(),
            std::vector<std::string>{"readDir(path=/d) -> ERROR status=3"});
  const size_t before = service.requests(kLookup);
  EXPECT_THROW(service->getattr("/d"), LyrError);
  // One more lookup shows that the stale entry is gone; had it stayed, getattr would have
  // succeeded without asking.
  EXPECT_EQ(service.requests(kLookup), before + 1);
}

TEST(QuotaClampTest, LimitsTheSpaceToWhatTheQuotaLeaves) {
  struct Case {
    uint64_t total, available, limit, used, expectedTotal, expectedAvailable;
  };
  // Available space is the smaller of what the volume has and what the quota leaves, and in these
  // rows the total is used plus available. Limit 100 with 30 used gives 70 and 100. With 150 used
  // the remainder is 0, not a wrapped unsigned number, and the total rises to 150. With limit 1000
  // and 100 used, 900 would be left but the volume has 400, so the total is 500.
  const Case cases[] = {
      {1000 * kGiB, 400 * kGiB, 100 * kGiB, 30 * kGiB, 100 * kGiB, 70 * kGiB},
      {1000 * kGiB, 400 * kGiB, 100 * kGiB, 100 * kGiB, 100 * kGiB, 0},
      {1000 * kGiB, 400 * kGiB, 100 * kGiB, 150 * kGiB, 150 * kGiB, 0},
      {1000 * kGiB, 400 * kGiB, 1000 * kGiB, 100 * kGiB, 500 * kGiB, 400 * kGiB},
  };
  for (const Case& c : cases) {
    QuotaInformation quota;
    quota.sizeLimit = c.limit;
    quota.sizeUsed = c.used;
    const LyrVolumeStats clamped = clampToQuota({c.total, c.available, 3, 4, 5}, quota);
    // The last three figures must pass through unchanged.
    EXPECT_EQ(clamped, (LyrVolumeStats{c.expectedTotal, c.expectedAvailable, 3, 4, 5}));
  }
}

// fsStats reply with the given space figures.
std::vector<uint8_t> statisticsReply(uint64_t total, uint64_t available) {
  // Writes the high half first. The stated length 0x28 = 40 is the leading word 4, four 64-bit
  // values 32 and the final count 4.
  auto u64 = [](uint64_t v) { return concat({u32Bytes(v >> 32), u32Bytes(v & 0xffffffff)}); };
  return concat({hexBytes("00 00 01 93 00 00 00 28 | 00 00 00 2A"), u64(total), u64(available),
                 u64(3), u64(4), u32Bytes(5)});
}

// getQuota reply with one entry of the given owner kind, limit and usage.
std::vector<uint8_t> quotaReply(uint8_t ownerKind, uint64_t limit, uint64_t used) {
  auto u64 = [](uint64_t v) { return concat({u32Bytes(v >> 32), u32Bytes(v & 0xffffffff)}); };
  // The length 0x41 = 65 is three words 12, the owner kind 1, the owner id 4 and six 64-bit values
  // 48. A second entry would need both the length and the entry count changed.
  return concat({hexBytes("00 00 06 06 00 00 00 41 | 00 00 00 01 | 00 00 00 2A | 00 00 00 01"),
                 {ownerKind},
                 hexBytes("00 00 00 2A"),
                 u64(1),
                 u64(2),
                 u64(3),
                 u64(4),
                 u64(limit),
                 u64(used)});
}

TEST_F(MetadataServiceListingTest, AProjectQuotaComesBeforeTheGroupQuota) {
  struct Case {
    const char* name;
    uint64_t projectLimit;
    uint64_t expectedTotal;
    size_t quotaRequests;
  };
  // With 30 GiB used, a project limit of 200 leaves 170, below the 400 available, so the total is
  // 200. A project limit of 0 means no limit, so the group's 100 applies.
  for (const Case& c : {Case{"project limit", 200 * kGiB, 200 * kGiB, 1},
                        Case{"no project limit", 0, 100 * kGiB, 2}}) {
    SCOPED_TRACE(c.name);
    TestCluster cluster;
    MetadataServiceFixture service(cluster, [](Configuration& config) {
      config.showQuota = true;
      config.showProjectQuota = true;
    });
    cluster.script(cltoma::fsStats::kType, statisticsReply(1000 * kGiB, 400 * kGiB));
    // The replies are queued in the order the requests are expected: kind 2, the project, then
    // kind 1, the group. The group reply goes unused when the project has a limit.
    cluster.script(cltoma::getQuota::kType, quotaReply(2, c.projectLimit, 30 * kGiB), 1);
    cluster.script(cltoma::getQuota::kType, quotaReply(1, 100 * kGiB, 30 * kGiB), 1);
    EXPECT_EQ(service->getStatistics("/").totalSpace, c.expectedTotal);
    // A single request shows that the group quota is not even asked for once a project limit is
    // found.
    EXPECT_EQ(service.requests(cltoma::getQuota::kType), c.quotaRequests);
  }
}

TEST_F(MetadataServiceListingTest, StatisticsOfAMissingPathWithProjectQuotasFailAndStayUncached) {
  MetadataServiceFixture service(cluster_,
                                 [](Configuration& config) { config.showProjectQuota = true; });
  // Runs twice because a cached result would keep the second call from sending its own fsStats
  // request.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(thrown<LyrError>([&] { service->getStatistics("/missing"); }).status(),
              LyrStatus::kNoSuchFileOrDirectory);
  }
  EXPECT_EQ(service.requests(cltoma::fsStats::kType), 2u);
}

TEST_F(MetadataServiceListingTest, StatisticsAreCachedPerPath) {
  for (auto timeout : {std::chrono::microseconds(2s), std::chrono::microseconds(0)}) {
    SCOPED_TRACE(timeout.count());
    TestCluster cluster;
    MetadataServiceFixture service(
        cluster, [&](Configuration& config) { config.statfsCacheTimeout = timeout; });
    service->getStatistics("/");
    service->getStatistics("/");
    service->getStatistics("/other");
    // With a timeout the second "/" is served from the cache and "/other" needs its own request,
    // which makes 2. With a timeout of zero each of the three calls asks the master.
    EXPECT_EQ(service.requests(cltoma::fsStats::kType), timeout.count() > 0 ? 2u : 3u);
  }
}

}  // namespace
}  // namespace lyr::test
