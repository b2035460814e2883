// MetadataService look-ups against the test cluster: what the attribute cache answers without a
// request, negative entries, the root's fallback while no master answers, the no-attribute
// marker, case-insensitive keys and entries kept per caller.
#include <gtest/gtest.h>

#include <chrono>

#include "master/master_connection_types.h"
#include "protocol/namespace_messages.h"
#include "protocol/request_context.h"
#include "protocol/xattr_acl_messages.h"
#include "tests/support/captured_log.h"
#include "tests/metadata/metadata_service_test_util.h"
#include "tests/protocol/golden_replies.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// These tests tell a cached answer from a fresh one by counting. They drive a service built over a
// test cluster, read a request count or cache counter before a call, and compare it afterwards.
// Nodes are often made through the fixture's master client rather than the service, so the
// service's cache does not learn of them. The caller's identity comes from RequestContext, and
// configuration is changed in a callback passed when the service fixture is built. The last test
// needs no cluster: it checks how mount arguments choose between shared and per-caller entries.
constexpr uint32_t kLookup = cltoma::lookupPath::kType;

class MetadataServiceLookupTest : public ::testing::Test {
 protected:
  // Runs before each test body, so a caller set by an earlier test, such as user 1001, does not
  // carry over.
  void SetUp() override { RequestContext::set(0, 0, 1); }
  // Service fixtures are locals of the test bodies, so they are destroyed before the cluster they
  // were built over.
  TestCluster cluster_;
  CapturedLog log_;
};

TEST_F(MetadataServiceLookupTest, AHitSendsNothingToTheMaster) {
  MetadataServiceFixture service(cluster_);
  NodeInfo dir = service.master().mkdir(1, "d", 0755, 0, false);
  // Counters are looked up by name alone and may already hold counts from earlier tests, so they
  // are compared as differences.
  const uint64_t hits = counter("MetadataService.fileAttributesCache.hits");
  const uint64_t misses = counter("MetadataService.fileAttributesCache.misses");

  LookupResult first = service->getattr("/d");
  EXPECT_EQ(first.inode, dir.inode);
  EXPECT_EQ(first.attributes.type, FileAttributes::kTypeDirectory);
  EXPECT_EQ(service.requests(kLookup), 1u);
  // Compares the whole result, inode and attributes, with the first answer. With the call above
  // that makes four look-ups: one miss, three hits and one request.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service->getattr("/d"), first);
  EXPECT_EQ(service.requests(kLookup), 1u);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.misses"), misses + 1);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.hits"), hits + 3);

  // The directory has not changed, so the second request can only come from the dropped entry.
  service->invalidatePath("/d");
  EXPECT_EQ(service->getattr("/d"), first);
  EXPECT_EQ(service.requests(kLookup), 2u);
}

// The first call is refused by the master and the second by the stored status. Both throw the same
// error, so only the counts, one request with one negative miss and one negative hit, tell them
// apart.
TEST_F(MetadataServiceLookupTest, AMissingPathIsCachedAsItsStatus) {
  MetadataServiceFixture service(cluster_);
  const uint64_t negativeHits = counter("MetadataService.fileAttributesCache.negative.hits");
  const uint64_t negativeMisses = counter("MetadataService.fileAttributesCache.negative.misses");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(thrown<LyrError>([&] { service->getattr("/missing"); }).status(),
              LyrStatus::kNoSuchFileOrDirectory);
  }
  EXPECT_EQ(service.requests(kLookup), 1u);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.negative.misses"), negativeMisses + 1);
  EXPECT_EQ(counter("MetadataService.fileAttributesCache.negative.hits"), negativeHits + 1);

  // Made through the master client, so nothing in the service drops the negative entry: the path
  // stays missing for this client until it is invalidated.
  service.master().mknod(1, "missing", 0644, 0, FileAttributes::kTypeFile, 0);
  EXPECT_THROW(service->getattr("/missing"), LyrError);  // still the cached answer
  service->invalidatePath("/missing");
  EXPECT_EQ(service->getattr("/missing").attributes.type, FileAttributes::kTypeFile);
  EXPECT_EQ(service.requests(kLookup), 2u);
}

// findAttributes hands a refusal back in its outcome where getattr throws it. Two requests cover
// five look-ups: one for /missing and one for /d, the rest coming from the cache.
TEST_F(MetadataServiceLookupTest, FindingAttributesAnswersARefusalAndRecordsItAsGetattrDoes) {
  MetadataServiceFixture service(cluster_);
  NodeInfo dir = service.master().mkdir(1, "d", 0755, 0, false);
  service.startReplayLog();
  for (int i = 0; i < 2; ++i) {  // from the master, then from the negative entry
    LookupOutcome missing = service->findAttributes("/missing");
    ASSERT_FALSE(missing.found());
    EXPECT_EQ(missing.refusal->status(), LyrStatus::kNoSuchFileOrDirectory);
  }
  LookupOutcome found = service->findAttributes("/d");
  ASSERT_TRUE(found.found());
  EXPECT_EQ(found.result.inode, dir.inode);
  EXPECT_EQ(found.result, service->getattr("/d"));
  EXPECT_EQ(service.requests(kLookup), 2u);
  // The records name getattr although findAttributes made them, and a refusal taken from the
  // negative entry is recorded just like the master's own.
  EXPECT_EQ(service.replayRecords(),
            (std::vector<std::string>{"getattr(path=/missing) -> ERROR status=3",
                                      "getattr(path=/missing) -> ERROR status=3",
                                      "getattr(path=/d) -> OK", "getattr(path=/d) -> OK"}));
}

// Each path is looked up twice. A time-out of zero keeps nothing, so both look-ups reach the
// master; otherwise the second is answered from the cache.
TEST_F(MetadataServiceLookupTest, TimeOutsDecideWhatIsKept) {
  struct Case {
    const char* name;
    std::chrono::microseconds positive, negative;
    size_t positiveRequests, negativeRequests;
  };
  for (const Case& c : {Case{"both", 30s, 10s, 1, 1}, Case{"negative only", 0s, 10s, 2, 1},
                        Case{"positive only", 30s, 0s, 1, 2}, Case{"none", 0s, 0s, 2, 2}}) {
    SCOPED_TRACE(c.name);
    // A cluster for each case, hiding the fixture's, so that no request or entry of an earlier
    // case enters the counts.
    TestCluster cluster;
    MetadataServiceFixture service(cluster, [&](Configuration& config) {
      config.fileAttributesCacheTimeout = c.positive;
      config.negativeLookupCacheTimeout = c.negative;
    });
    service->getattr("/");
    service->getattr("/");
    EXPECT_EQ(service.requests(kLookup), c.positiveRequests);
    for (int i = 0; i < 2; ++i) EXPECT_THROW(service->getattr("/none"), LyrError);
    // The count runs on from the root's look-ups. For "negative only" it is 2 for the root plus 1
    // for /none, so 3.
    EXPECT_EQ(service.requests(kLookup), c.positiveRequests + c.negativeRequests);
  }
}

// With caching off, a node below the root fails once the master is gone, while the root still
// answers with the attributes last seen.
TEST_F(MetadataServiceLookupTest, TheRootAnswersFromItsLastAttributesWithoutAMaster) {
  MetadataServiceFixture service(cluster_, [](Configuration& config) {
    config.fileAttributesCacheTimeout = 0s;  // nothing but the fallback can answer
    // Keeps the calls made after the cut from waiting long for a master that does not answer.
    config.requestTimeout = 300ms;
  });
  service.master().mkdir(1, "dir", 0755, 0, false);
  service.startReplayLog();
  // Must come before the cut: it gives the fallback something to answer with.
  const LookupResult root = service->getattr("/");
  service->getattr("/dir");

  cutOffMaster(cluster_, log_);
  EXPECT_EQ(service->getattr("/"), root);
  EXPECT_THROW(service->getattr("/dir"), MasterConnectionException);
  std::vector<std::string> records = service.replayRecords();
  // Asserted, not just expected, because the lines below index into the list. Records 0 and 1 come
  // from before the cut. The root's fallback counts as OK, while the lost connection is an
  // EXCEPTION, not an ERROR with a status.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2], "getattr(path=/) -> OK");
  EXPECT_EQ(records[3], "getattr(path=/dir) -> EXCEPTION");
}

TEST_F(MetadataServiceLookupTest, WithoutEarlierRootAttributesTheFailurePasses) {
  MetadataServiceFixture service(cluster_,
                                 [](Configuration& config) { config.requestTimeout = 300ms; });
  // The root has not been looked up by this service before the cut, so there are no attributes to
  // fall back on.
  cutOffMaster(cluster_, log_);
  EXPECT_THROW(service->getattr("/"), MasterConnectionException);
}

// A look-up reply whose attributes say that the node has no extended attributes.
std::vector<uint8_t> lookupReplyWithoutXattrs() {
  std::vector<uint8_t> attributes = golden::kPackedFile;
  // The marker sits in the last byte of the packed attributes, so the rest of the golden file
  // entry stays as it is.
  attributes.back() = 0x01;
  // The second word, 0x41, says 65 bytes follow the first eight: 12 for version, message id and
  // inode, 47 of attributes, and 6 for the string, whose length of 2 counts its closing zero byte.
  // If the packed attributes change size, this word must change too.
  return concat({hexBytes("00 00 11 38 00 00 00 41 | 00 00 00 02 | 00 00 00 2A | 00 00 00 09"),
                 attributes, hexBytes("00 00 00 02"), ascii("f"), hexBytes("00")});
}

TEST_F(MetadataServiceLookupTest, AttributesWithoutXattrsAnswerXattrReadsAtOnce) {
  MetadataServiceFixture service(cluster_);
  // The scripted reply stands in for the master's own answer, so /f need not exist in the cluster.
  cluster_.script(kLookup, lookupReplyWithoutXattrs(), 1);
  service->getattr("/f");
  // Three reads follow but only one negative hit is expected. getxattr reports the attribute as
  // not found, while the listing and its length are simply empty.
  const uint64_t negativeHits = counter("MetadataService.xattrCache.negative.hits");
  EXPECT_EQ(thrown<LyrError>([&] { service->getxattr("/f", "user.any"); }).status(),
            LyrStatus::kAttributeNotFound);
  EXPECT_EQ(service->listxattr("/f"), std::vector<std::string>());
  EXPECT_EQ(service->xattrListLength("/f"), 0u);
  EXPECT_EQ(service.requests(cltoma::getxattr::kType), 0u);
  EXPECT_EQ(counter("MetadataService.xattrCache.negative.hits"), negativeHits + 1);
}

TEST_F(MetadataServiceLookupTest, CaseInsensitiveKeysShareOneEntry) {
  MetadataServiceFixture service(
      cluster_, [](Configuration& config) { config.caseInsensitiveLookup = true; });
  service.master().mkdir(1, "Docs", 0755, 0, false);
  NodeInfo file = service.master().mknod(service.master().lookupPath("/Docs").inode, "A.txt", 0644,
                                         0, FileAttributes::kTypeFile, 0);
  // Taken after the set-up, which itself looks up /Docs through the master client.
  const size_t before = service.requests(kLookup);
  EXPECT_EQ(service->getattr("/Docs/A.txt").inode, file.inode);
  EXPECT_EQ(service->getattr("/docs/a.TXT").inode, file.inode);
  // The first spelling asks the master; the second, different in both the directory and the file
  // name, finds the same entry.
  EXPECT_EQ(service.requests(kLookup), before + 1);
}

TEST_F(MetadataServiceLookupTest, PerCallerEntriesServeOnlyTheirCaller) {
  MetadataServiceFixture service(cluster_, {}, {CacheSharing::kPerCaller});
  // Set before the nodes are made, so that user 1000 owns them and mode 0700 shuts user 1001 out
  // of /private.
  RequestContext::set(1000, 100, 1);
  service.master().mkdir(1, "private", 0700, 0, false);
  service.master().mknod(service.master().lookupPath("/private").inode, "f", 0644, 0,
                         FileAttributes::kTypeFile, 0);
  const size_t before = service.requests(kLookup);
  EXPECT_EQ(service->getattr("/private/f").attributes.uid, 1000u);
  EXPECT_EQ(service->getattr("/private/f").attributes.uid, 1000u);
  EXPECT_EQ(service.requests(kLookup), before + 1);

  // Another user is refused by the master, not answered from the owner's entry, and the
  // refusal is not kept.
  RequestContext::set(1001, 100, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(thrown<LyrError>([&] { service->getattr("/private/f"); }).status(),
              LyrStatus::kPermissionDenied);
  }
  // One request from the owner's two look-ups, plus one for each of the two refused attempts.
  EXPECT_EQ(service.requests(kLookup), before + 3);
}

// The counterpart of the per-caller test: with the default options, the entry made for user 1000
// also answers user 1001, so one request serves both. The look-up is of the directory itself,
// which lies under the root, not of something inside it.
TEST_F(MetadataServiceLookupTest, SharedEntriesServeEveryCaller) {
  MetadataServiceFixture service(cluster_);
  RequestContext::set(1000, 100, 1);
  service.master().mkdir(1, "private", 0700, 0, false);
  service->getattr("/private");
  RequestContext::set(1001, 100, 2);
  service->getattr("/private");
  EXPECT_EQ(service.requests(kLookup), 1u);
}

// allow_other or allow_root asks for per-caller entries, unless default_permissions, which leaves
// permission checks to the kernel, appears too. Options count whether joined to -o, given
// separately or listed with commas, and must match as whole words: allow_others changes nothing.
TEST(CacheSharingTest, PerCallerOnlyForOtherUsersWithoutKernelChecks) {
  struct Case {
    std::vector<std::string> arguments;
    CacheSharing expected;
  };
  const Case cases[] = {
      {{"lyr-client", "/mnt"}, CacheSharing::kShared},
      {{"lyr-client", "-o", "allow_other", "/mnt"}, CacheSharing::kPerCaller},
      {{"lyr-client", "-o", "big_writes,allow_root", "/mnt"}, CacheSharing::kPerCaller},
      {{"lyr-client", "-oallow_other", "/mnt"}, CacheSharing::kPerCaller},
      {{"lyr-client", "-o", "allow_other,default_permissions"}, CacheSharing::kShared},
      {{"lyr-client", "-o", "allow_other", "-o", "default_permissions"}, CacheSharing::kShared},
      {{"lyr-client", "-o", "allow_others"}, CacheSharing::kShared},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cacheSharingFor(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

}  // namespace
}  // namespace lyr::test
