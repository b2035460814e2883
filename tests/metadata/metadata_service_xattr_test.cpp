// MetadataService extended attributes and ACLs against the test cluster: what the caches answer
// without a request, what a change drops, the ACL cache of access ACLs only, and the root's ACL
// while no master answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "protocol/namespace_messages.h"
#include "protocol/request_context.h"
#include "protocol/xattr_acl_messages.h"
#include "tests/support/captured_log.h"
#include "tests/metadata/metadata_service_test_util.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kGetxattr = cltoma::getxattr::kType;
constexpr uint32_t kGetAcl = cltoma::getAcl::kType;
constexpr uint32_t kLookup = cltoma::lookupPath::kType;
// An access ACL with mode digits 7, 5 and 0, a group entry of 5 and an entry that gives user 1000
// the rights 7.
constexpr const char* kAcl = "A750/g::5/u:1000:7";

// Tests build their service as a local over cluster_, so the service is stopped before the cluster
// goes. cutOffMaster learns from log_ that the connection is lost.
class MetadataServiceXattrTest : public ::testing::Test {
 protected:
  void SetUp() override { RequestContext::set(0, 0, 1); }
  TestCluster cluster_;
  CapturedLog log_;
};

// Each time-out gets its own cluster, so request counts start from zero. The statistics counters
// belong to the process and run on across both rounds, hence the differences.
TEST_F(MetadataServiceXattrTest, ValuesAndMissingAttributesAreCachedForTheTimeOut) {
  for (auto timeout : {std::chrono::microseconds(2s), std::chrono::microseconds(0)}) {
    SCOPED_TRACE(timeout.count());
    TestCluster cluster;
    MetadataServiceFixture service(
        cluster, [&](Configuration& config) { config.xattrCacheTimeout = timeout; });
    service->mknod("/f", 0644, 0, 'f', 0);
    service->setxattr("/f", "user.a", "value", SetxattrMode::kCreateOrReplace);
    const uint64_t negativeMisses = counter("MetadataService.xattrCache.negative.misses");
    const uint64_t negativeHits = counter("MetadataService.xattrCache.negative.hits");
    // Three calls, twice. With the cache, one request fetches user.a, whose value then also
    // answers xattrLength, and one learns that user.none is missing: 2 requests. With a time-out
    // of 0 nothing is kept, and all 2 * 3 = 6 calls go to the master.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(service->getxattr("/f", "user.a"), "value");
      EXPECT_EQ(service->xattrLength("/f", "user.a"), 5u);
      EXPECT_EQ(thrown<LyrError>([&] { service->getxattr("/f", "user.none"); }).status(),
                LyrStatus::kAttributeNotFound);
    }
    const bool caching = timeout.count() > 0;
    EXPECT_EQ(service.requests(kGetxattr), caching ? 2u : 6u);
    // Only looking up user.none moves the negative counters: with the cache the first pass misses
    // and the second hits, without it both passes miss.
    EXPECT_EQ(counter("MetadataService.xattrCache.negative.misses"),
              negativeMisses + (caching ? 1 : 2));
    EXPECT_EQ(counter("MetadataService.xattrCache.negative.hits"),
              negativeHits + (caching ? 1 : 0));
  }
}

TEST_F(MetadataServiceXattrTest, SettingAndRemovingDropTheCachedValue) {
  MetadataServiceFixture service(cluster_);
  service->mknod("/f", 0644, 0, 'f', 0);
  // This failure leaves a cached "not found" behind; unless setxattr drops it, the read after it
  // would still throw within the 2 s time-out.
  EXPECT_THROW(service->getxattr("/f", "user.a"), LyrError);
  service->setxattr("/f", "user.a", "1", SetxattrMode::kCreateOrReplace);
  EXPECT_EQ(service->getxattr("/f", "user.a"), "1");
  service->setxattr("/f", "user.a", "2", SetxattrMode::kReplaceOnly);
  EXPECT_EQ(service->getxattr("/f", "user.a"), "2");
  EXPECT_EQ(service->listxattr("/f"), std::vector<std::string>{"user.a"});
  // The value "2" is cached at this point, so the throw below shows that removal drops it too.
  service->removexattr("/f", "user.a");
  EXPECT_THROW(service->getxattr("/f", "user.a"), LyrError);
  EXPECT_EQ(service->listxattr("/f"), std::vector<std::string>());
}

// The master moves the change time of a file whose extended attributes change: the file's
// cached attributes go, and the next getattr asks the master.
TEST_F(MetadataServiceXattrTest, SettingAndRemovingDropTheCachedAttributes) {
  MetadataServiceFixture service(cluster_);
  service->mknod("/f", 0644, 0, 'f', 0);
  const std::function<void()> changes[] = {
      [&] { service->setxattr("/f", "user.a", "1", SetxattrMode::kCreateOrReplace); },
      [&] { service->removexattr("/f", "user.a"); },
  };
  for (const auto& change : changes) {
    service->getattr("/f");
    const size_t cached = service.requests(kLookup);
    service->getattr("/f");
    EXPECT_EQ(service.requests(kLookup), cached);
    change();
    // Counted after the change, so that lookups the change itself needs are left out and the one
    // extra request is the getattr's.
    const size_t changed = service.requests(kLookup);
    service->getattr("/f");
    EXPECT_EQ(service.requests(kLookup), changed + 1);
  }
}

// ACL requests add up over the test: 1 for the access ACL read twice, 2 more for the default ACL
// read twice, as it goes past the cache, and 1 after the deletion, 4 in all.
TEST_F(MetadataServiceXattrTest, TheAclCacheHoldsAccessAclsOnly) {
  MetadataServiceFixture service(cluster_, [](Configuration& config) { config.cacheAcls = true; });
  service->mknod("/f", 0644, 0, 'f', 0);
  service->setAcl("/f", AclType::kAccess, kAcl);
  const uint64_t hits = counter("MetadataService.aclCache.hits");
  const uint64_t misses = counter("MetadataService.aclCache.misses");
  const std::string text = service->getAclXattr("/f", AclType::kAccess);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(service->getAclXattr("/f", AclType::kAccess), text);
  EXPECT_EQ(service.requests(kGetAcl), 1u);
  EXPECT_EQ(counter("MetadataService.aclCache.hits"), hits + 1);
  EXPECT_EQ(counter("MetadataService.aclCache.misses"), misses + 1);

  for (int i = 0; i < 2; ++i) service->getAclXattr("/f", AclType::kDefault);
  EXPECT_EQ(service.requests(kGetAcl), 3u);
  EXPECT_EQ(counter("MetadataService.aclCache.hits"), hits + 1);

  // Deleting must drop the cached text, or the next read would be answered without the fourth
  // request.
  service->deleteAcl("/f", AclType::kAccess);
  service->getAclXattr("/f", AclType::kAccess);
  EXPECT_EQ(service.requests(kGetAcl), 4u);
}

TEST_F(MetadataServiceXattrTest, TheRootAclsAnswerFromTheirLastTextsWithoutAMaster) {
  MetadataServiceFixture service(cluster_, [](Configuration& config) {
    config.requestTimeout = 300ms;
    config.fileAttributesCacheTimeout = 0s;
  });
  service->setAcl("/", AclType::kAccess, kAcl);
  service->setAcl("/", AclType::kDefault, "A700");
  // These reads leave behind the texts that answer once the master is gone. The two must differ,
  // or a mix-up of the types would go unseen.
  const std::string access = service->getAclXattr("/", AclType::kAccess);
  const std::string defaults = service->getAclXattr("/", AclType::kDefault);
  ASSERT_NE(access, defaults);
  // Started after the first two reads, so the log holds just the three calls made without a
  // master. An answer from a kept text is recorded as OK.
  service.startReplayLog();
  cutOffMaster(cluster_, log_);
  // Each type answers with its own text, not with the one fetched last.
  EXPECT_EQ(service->getAclXattr("/", AclType::kAccess), access);
  EXPECT_EQ(service->getAclXattr("/", AclType::kDefault), defaults);
  EXPECT_THROW(service->getAclXattr("/f", AclType::kAccess), MasterConnectionException);
  EXPECT_EQ(service.replayRecords(),
            (std::vector<std::string>{"getAclXattr(path=/, type=0) -> OK",
                                      "getAclXattr(path=/, type=1) -> OK",
                                      "getAclXattr(path=/f, type=0) -> EXCEPTION"}));
  // The faults are lifted before the service, a local, is destroyed and closes its session with
  // the master.
  cluster_.faults().clear();
}

TEST_F(MetadataServiceXattrTest, ARootAclNeverFetchedAnswersEmptyWithoutAMaster) {
  MetadataServiceFixture service(cluster_, [](Configuration& config) {
    config.requestTimeout = 300ms;
    config.fileAttributesCacheTimeout = 0s;
  });
  // Only the default ACL is set and read. Its text must not stand in for the access ACL, which was
  // never fetched and so answers with an empty string instead of an exception.
  service->setAcl("/", AclType::kDefault, kAcl);
  EXPECT_FALSE(service->getAclXattr("/", AclType::kDefault).empty());
  cutOffMaster(cluster_, log_);
  EXPECT_EQ(service->getAclXattr("/", AclType::kAccess), "");
  cluster_.faults().clear();
}

TEST_F(MetadataServiceXattrTest, APathRemovedElsewhereIsAskedForAgain) {
  MetadataServiceFixture service(cluster_);
  service->mknod("/f", 0644, 0, 'f', 0);
  service->getattr("/f");
  {
    // The other session removes /f without the service knowing, so the attributes cached above are
    // stale but still within their 30 s.
    OtherSession other;
    FileAttributes parent;
    bool updated = false;
    other->unlink(1, "f", parent, updated);
  }
  EXPECT_EQ(thrown<LyrError>([&] { service->getxattr("/f", "user.a"); }).status(),
            LyrStatus::kNoSuchFileOrDirectory);
  // The failed getxattr has dropped the stale attributes: this getattr makes one new lookup and
  // fails, where the cache would still have answered.
  const size_t before = service.requests(cltoma::lookupPath::kType);
  EXPECT_THROW(service->getattr("/f"), LyrError);
  EXPECT_EQ(service.requests(cltoma::lookupPath::kType), before + 1);
}

TEST_F(MetadataServiceXattrTest, PermissionsCarryBothAcls) {
  MetadataServiceFixture service(cluster_);
  service->mkdir("/d", 0750, 0, false);
  service->setAcl("/d", AclType::kAccess, kAcl);
  service->setAcl("/d", AclType::kDefault, "A700");
  const MetadataService::FilePermissions permissions = service->getPermissions("/d");
  EXPECT_EQ(permissions.attributes.type, FileAttributes::kTypeDirectory);
  EXPECT_EQ(permissions.aclFlags, 3u);  // both ACLs present
  // The access ACL, holding an entry for a named user, reads back with a mask, m::5; the plain
  // A700 below has none.
  EXPECT_EQ(permissions.accessAcl.toString(), "X/u::7/g::5/o::0/f::0/m::5/u:1000:7");
  EXPECT_EQ(permissions.defaultAcl.toString(), "X/u::7/g::0/o::0/f::0");
  EXPECT_EQ(permissions.accessAcl.hash(),
            LyrAcl::fromString("X/u::7/g::5/o::0/f::0/m::5/u:1000:7").hash());
}

}  // namespace
}  // namespace lyr::test
