// MetadataService namespace operations against the test cluster: the creation retry and its
// time-out on a controllable clock, the exact warnings and records, and what each operation
// leaves in the attribute cache (counted in requests the master receives).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "protocol/namespace_messages.h"
#include "protocol/request_context.h"
#include "tests/support/captured_log.h"
#include "tests/metadata/metadata_service_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// These tests check what namespace operations send, log and leave in the cache. Most make a change
// through the service, note the number of look-up requests, then look a path up again: an
// unchanged count means the cache answered, one more means the entry was gone. Refusals and lost
// replies are injected as fault rules for one request type. Tests of retries and expiry pass a
// fake clock to the service, so seconds or minutes go by without real waiting. A second session,
// or the fixture's master client, makes or checks changes behind the service's back.
constexpr uint32_t kLookup = cltoma::lookupPath::kType;
constexpr uint32_t kMknod = cltoma::mknod::kType;
// The live entries of attribute caches, tombstones included.
const char* const kAttributeEntries = "objects.MetadataCache<LookupCacheEntry>::Entry";

// Builds a rule that answers requests of one type with the given status. The rule applies for the
// given number of uses; the give-up test passes -1 so that it does not run out. Requests answered
// this way still count as received.
FaultRule statusReply(uint32_t type, LyrStatus status, int uses) {
  FaultRule rule;
  rule.type = type;
  rule.kind = FaultKind::kStatusReply;
  rule.status = status;
  rule.uses = uses;
  return rule;
}

class MetadataServiceNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequestContext::set(0, 0, 1);
    // A pause on this clock moves its time forward instead of lasting, so retries spread over
    // seconds finish at once and their length can be compared exactly.
    clock_.setAutoAdvance(true);
  }
  // Hands over a pointer to the fixture's clock, which outlives the service built in the test
  // body. Services made without these options do not follow this clock.
  MetadataService::Options withClock() { return {CacheSharing::kShared, &clock_}; }

  TestCluster cluster_;
  FakeClock clock_;
  CapturedLog log_;
};

TEST_F(MetadataServiceNamespaceTest, CreationRetriesTemporaryStatusesAtOnceThenEveryTwoSeconds) {
  MetadataServiceFixture service(cluster_, {}, withClock());
  service.master().mkdir(1, "d", 0755, 0, false);
  service.startReplayLog();
  // Two uses: the first attempt and the immediate second one are refused, and the third, 2 s
  // later, reaches the real handling.
  cluster_.faults().add(statusReply(kMknod, LyrStatus::kNotEnoughChunkServers, 2));
  const int64_t start = clock_.now();
  NodeInfo node = service->mknod("/d/f", 0644, 022, FileAttributes::kTypeFile, 0);
  EXPECT_EQ(node.attributes.type, FileAttributes::kTypeFile);
  EXPECT_EQ(clock_.now() - start, 2'000'000'000);  // one pause, before the third attempt
  EXPECT_EQ(service.requests(kMknod), 3u);
  // Each failed attempt leaves one warning with its number; the third succeeds and leaves none.
  EXPECT_EQ(log_.count("Failed to create file /d/f, will retry (attempt 1): Not enough chunk "
                       "servers"),
            1u);
  EXPECT_EQ(log_.count("(attempt 2)"), 1u);
  // The retries are invisible here: one call gives one record, with its final outcome. Numbers are
  // written in decimal, so 0644 shows as 420, 022 as 18 and 'f' as 102.
  EXPECT_EQ(
      service.replayRecords(),
      std::vector<std::string>{"mknod(path=/d/f, mode=420, umask=18, type=102, rdev=0) -> OK"});
}

// The refusal does not run out, so only the time-out can end the call. What is thrown is a general
// Exception whose text names the last status, not a LyrError carrying it.
TEST_F(MetadataServiceNamespaceTest, CreationGivesUpAfterTheRequestTimeout) {
  MetadataServiceFixture service(
      cluster_, [](Configuration& config) { config.requestTimeout = 5s; }, withClock());
  service.master().mkdir(1, "d", 0755, 0, false);
  service.startReplayLog();
  cluster_.faults().add(statusReply(kMknod, LyrStatus::kNotEnoughChunkServers, -1));
  const int64_t start = clock_.now();
  test::expectThrowWithText<Exception>(
      [&] { service->mknod("/d/f", 0644, 0, FileAttributes::kTypeFile, 0); },
      "timeout while trying to create file /d/f (Not enough chunk servers)");
  // The limit of 5 s is overrun: at 4 s there is still time left, so another pause follows and the
  // last attempt goes out at 6 s.
  EXPECT_EQ(clock_.now() - start, 6'000'000'000);  // attempts at 0, 0, 2, 4 and 6 s
  EXPECT_EQ(service.requests(kMknod), 5u);
  // The final attempt is warned about in the same words, so the count equals the five requests.
  EXPECT_EQ(log_.count("Failed to create file /d/f, will retry"), 5u);
  // A time-out is recorded as EXCEPTION without a status, although a status caused every failed
  // attempt.
  EXPECT_EQ(service.replayRecords(),
            std::vector<std::string>{
                "mknod(path=/d/f, mode=420, umask=0, type=102, rdev=0) -> EXCEPTION"});
}

TEST_F(MetadataServiceNamespaceTest, CreationWithoutTimeSendsNothing) {
  MetadataServiceFixture service(cluster_, {}, withClock());
  service->getattr("/");  // the parent comes from the cache
  // Only this thread reads the time-out while it is 0; the session was set up before.
  gConfiguration->requestTimeout = 0s;
  // No attempt was made, so there is no status from the master to report; the message then names
  // IO error.
  test::expectThrowWithText<Exception>(
      [&] { service->mknod("/f", 0644, 0, FileAttributes::kTypeFile, 0); },
      "timeout while trying to create file /f (IO error)");
  // Given time again before the service is torn down at the end of the test.
  gConfiguration->requestTimeout = 2s;
  EXPECT_EQ(service.requests(kMknod), 0u);
}

// Both calls are turned down by the service itself: mknod because it does not make directories,
// symlink because the configuration forbids links. They are still recorded, as ERROR with the
// status number, unlike a time-out or a lost reply.
TEST_F(MetadataServiceNamespaceTest, RefusalsBeforeAnyRequestAreRecordedAsErrors) {
  MetadataServiceFixture service(
      cluster_, [](Configuration& config) { config.clientSymlinks = ClientSymlinks::kNever; });
  service.startReplayLog();
  EXPECT_EQ(thrown<LyrError>([&] { service->mknod("/d", 0755, 0, 'd', 0); }).status(),
            LyrStatus::kInvalidArgument);
  EXPECT_EQ(thrown<LyrError>([&] { service->symlink("/l", "target"); }).status(),
            LyrStatus::kOperationNotSupported);
  EXPECT_EQ(service.requests(kMknod) + service.requests(cltoma::symlink::kType), 0u);
  EXPECT_EQ(service.replayRecords(),
            (std::vector<std::string>{
                "mknod(path=/d, mode=493, umask=0, type=100, rdev=0) -> ERROR status=6",
                "symlink(symlinkPath=/l, targetPath=target) -> ERROR status=39"}));
}

// Each case injects one refusal for its own request type, so no directory has to be filled, and
// the look-ups of the parents still work. The warnings are matched letter for letter, so a changed
// text in the service needs the same change here.
TEST_F(MetadataServiceNamespaceTest, AFullDirectoryIsReportedWithItsOwnWords) {
  MetadataServiceFixture service(cluster_);
  service.master().mkdir(1, "d", 0755, 0, false);
  service.master().mknod(1, "f", 0644, 0, FileAttributes::kTypeFile, 0);
  struct Case {
    uint32_t type;
    std::function<void()> call;
    std::string warning;
  };
  const std::string tail =
      "because the parent directory has reached the maximum allowed number of ";
  const Case cases[] = {
      {kMknod, [&] { service->mknod("/d/x", 0644, 0, 'f', 0); },
       "Failed to create file /d/x " + tail + "children."},
      {cltoma::mkdir::kType, [&] { service->mkdir("/d/x", 0755, 0, false); },
       "Failed to create directory /d/x " + tail + "chilren."},
      {cltoma::symlink::kType, [&] { service->symlink("/d/x", "t"); },
       "Failed to create symbolic link /d/x " + tail + "chilren."},
      {cltoma::link::kType, [&] { service->link("/d/x", "/f"); },
       "Failed to create link /f " + tail + "children."},
      {cltoma::rename::kType, [&] { service->rename("/f", "/d/x"); },
       "Failed to move /f into /d " + tail + "chilren."},
  };
  // The cases can share one service and the name /d/x because each request is refused and leaves
  // no node behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    cluster_.faults().add(statusReply(c.type, LyrStatus::kIndexTooBig, 1));
    // The caller still gets the original status; the warning comes in addition to it.
    EXPECT_EQ(thrown<LyrError>(c.call).status(), LyrStatus::kIndexTooBig);
    EXPECT_EQ(log_.count(c.warning), 1u);
  }
}

// Making /a/b changes its parent, so the entry for /a must go although it was just used to find
// the parent. The new node is not stored from the reply either, hence two look-ups afterwards.
TEST_F(MetadataServiceNamespaceTest, NewNodesAndTheirParentsAreAskedForAgain) {
  MetadataServiceFixture service(cluster_);
  service->mkdir("/a", 0755, 0, false);
  service->getattr("/a");
  const size_t before = service.requests(kLookup);
  service->mkdir("/a/b", 0755, 0, false);  // its parent is looked up from the cache
  EXPECT_EQ(service.requests(kLookup), before);
  EXPECT_EQ(service->getattr("/a/b").attributes.type, FileAttributes::kTypeDirectory);
  EXPECT_EQ(service->getattr("/a").attributes.type, FileAttributes::kTypeDirectory);
  EXPECT_EQ(service.requests(kLookup), before + 2);
}

// With the attribute cache off, each look-up of a parent shows as a request. A rename within /d
// needs one, and a rename from /d to /e needs two.
TEST_F(MetadataServiceNamespaceTest, RenameLooksUpEachParentOnce) {
  MetadataServiceFixture service(
      cluster_, [](Configuration& config) { config.fileAttributesCacheTimeout = 0s; });
  service->mkdir("/d", 0755, 0, false);
  service->mkdir("/e", 0755, 0, false);
  service->mknod("/d/x", 0644, 0, 'f', 0);
  size_t before = service.requests(kLookup);
  service->rename("/d/x", "/d/y");
  EXPECT_EQ(service.requests(kLookup), before + 1);
  before = service.requests(kLookup);
  service->rename("/d/y", "/e/y");
  EXPECT_EQ(service.requests(kLookup), before + 2);
  // Asked of the master directly, which proves that the move took place whatever the service
  // holds.
  EXPECT_EQ(service.master().lookupPath("/e/y").attributes.type, FileAttributes::kTypeFile);
}

// After each rename the target is looked up: no request means the reply's node was stored, one
// means it was not. The source must be reported missing in every case, so its old entry may not
// survive.
TEST_F(MetadataServiceNamespaceTest, TheMovedNodeIsCachedOnlyDirectlyUnderTheRootOnAFreshName) {
  MetadataServiceFixture service(cluster_);
  struct Case {
    const char* name;
    std::string source, target;
    bool targetLookedUpBefore;
    bool cached;
  };
  service->mkdir("/d", 0755, 0, false);
  const Case cases[] = {
      {"fresh name under the root", "/x1", "/y1", false, true},
      {"name with a negative entry", "/x2", "/y2", true, false},
      {"below a directory", "/d/x3", "/d/y3", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->mknod(c.source, 0644, 0, 'f', 0);
    // The failed look-up leaves a negative entry for the target. Were it kept through the rename,
    // the look-up below would throw instead of finding the file.
    if (c.targetLookedUpBefore) {
      EXPECT_THROW(service->getattr(c.target), LyrError);
    }
    service->rename(c.source, c.target);
    const size_t before = service.requests(kLookup);
    EXPECT_EQ(service->getattr(c.target).attributes.type, FileAttributes::kTypeFile);
    EXPECT_EQ(service.requests(kLookup), before + (c.cached ? 0 : 1));
    EXPECT_EQ(thrown<LyrError>([&] { service->getattr(c.source); }).status(),
              LyrStatus::kNoSuchFileOrDirectory);
  }
}

// Removing /d/f changes /d. When the reply carries the parent's attributes, they replace the
// cached ones and no look-up is needed; with a master at version 5.0.0 the entry is dropped and
// the next look-up costs one request.
TEST_F(MetadataServiceNamespaceTest, ParentAttributesFromTheReplyAreCached) {
  for (bool newMaster : {true, false}) {
    SCOPED_TRACE(newMaster ? "master sends parent attributes" : "older master");
    TestCluster cluster;
    // Set before the service is built, so that its session is with the older master from the
    // start.
    if (!newMaster) cluster.setVersion("master", LyrVersion{5, 0, 0});
    MetadataServiceFixture service(cluster);
    service->mkdir("/d", 0755, 0, false);
    service->mknod("/d/f", 0644, 0, 'f', 0);
    // Puts /d in the cache, so that the removal has an entry to refresh or drop.
    service->getattr("/d");
    service->unlink("/d/f");
    const size_t before = service.requests(kLookup);
    service->getattr("/d");
    EXPECT_EQ(service.requests(kLookup), before + (newMaster ? 0 : 1));
  }
}

// The link points to a directory, yet it is the link itself that goes. A regular file is refused
// with kNotADirectory, status 2 in the record.
TEST_F(MetadataServiceNamespaceTest, RmdirRemovesASymbolicLinkButNotAFile) {
  MetadataServiceFixture service(cluster_);
  service->mkdir("/d", 0755, 0, false);
  service->symlink("/link", "d");
  service->mknod("/file", 0644, 0, 'f', 0);
  service.startReplayLog();
  service->rmdir("/link");
  // Checked at the master, so a cached answer cannot hide a link that is still there.
  EXPECT_EQ(thrown<LyrError>([&] { service.master().lookupPath("/link"); }).status(),
            LyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(thrown<LyrError>([&] { service->rmdir("/file"); }).status(), LyrStatus::kNotADirectory);
  EXPECT_EQ(
      service.replayRecords(),
      (std::vector<std::string>{"rmdir(path=/link) -> OK", "rmdir(path=/file) -> ERROR status=2"}));
}

// Both rounds must return the same text, so decomposition applies to a fresh reply and to a cached
// target alike. With caching, two reads give one request and one hit; with a zero time-out, two
// requests and no hit.
TEST_F(MetadataServiceNamespaceTest, SymbolicLinkTargetsAreCachedByInode) {
  for (auto timeout : {std::chrono::microseconds(10min), std::chrono::microseconds(0)}) {
    SCOPED_TRACE(timeout.count());
    TestCluster cluster;
    MetadataServiceFixture service(cluster, [&](Configuration& config) {
      config.symlinkCacheTimeout = timeout;
      config.decomposePaths = true;
    });
    service->symlink("/l", "caf\xC3\xA9");  // composed é
    const uint64_t hits = counter("MetadataService.symlinkCache.hits");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(service->readlink("/l"), "cafe\xCC\x81");  // decomposed
    const bool caching = timeout.count() > 0;
    EXPECT_EQ(service.requests(cltoma::readlink::kType), caching ? 1u : 2u);
    EXPECT_EQ(counter("MetadataService.symlinkCache.hits"), hits + (caching ? 1 : 0));
  }
}

// A target lasts its time-out on the service's clock: the cleanup sweep then drops it, and the
// next read asks the master again.
TEST_F(MetadataServiceNamespaceTest, ASymbolicLinkTargetIsReadAgainOnceItsTimeOutHasPassed) {
  MetadataServiceFixture service(
      cluster_, [](Configuration& config) { config.symlinkCacheTimeout = 10min; }, withClock());
  service->symlink("/l", "target");
  EXPECT_EQ(service->readlink("/l"), "target");
  // Passes the whole time-out in one step. The sweep runs on its own, so the cached target may
  // still answer for a moment, and the check below has to be repeated.
  clock_.advance(10min);
  auto readFromTheMaster = [&] {
    EXPECT_EQ(service->readlink("/l"), "target");
    // The first read sent one request. Reads answered from the cache leave the count alone, so it
    // reaches 2 with the first read after the sweep and the target is then cached anew.
    return service.requests(cltoma::readlink::kType) == 2;
  };
  EXPECT_TRUE(eventually(readFromTheMaster));
}

// Kept per caller, a cached target answers only the user it was read for.
TEST_F(MetadataServiceNamespaceTest, SymbolicLinkTargetsAreCachedPerCallerWhenCachesAre) {
  for (CacheSharing sharing : {CacheSharing::kShared, CacheSharing::kPerCaller}) {
    SCOPED_TRACE(sharing == CacheSharing::kShared ? "shared" : "per caller");
    TestCluster cluster;
    MetadataServiceFixture service(
        cluster, [](Configuration& config) { config.symlinkCacheTimeout = 10min; }, {sharing});
    RequestContext::set(1000, 100, 1);
    service->symlink("/l", "target");
    // Each user reads twice in a row. Shared, the first read serves the other three; per caller,
    // each user's first read asks the master, so two requests.
    for (uint32_t uid : {1000u, 1000u, 1001u, 1001u}) {
      RequestContext::set(uid, 100, 1);
      EXPECT_EQ(service->readlink("/l"), "target");
    }
    EXPECT_EQ(service.requests(cltoma::readlink::kType),
              sharing == CacheSharing::kShared ? 1u : 2u);
    // Puts the caller back before this round's service is torn down and the next round builds its
    // own.
    RequestContext::set(0, 0, 0);
  }
}

// The service learns of the removal only when access is refused with no such file. That refusal
// must drop the cached entry, or getattr would go on showing a file that is gone.
TEST_F(MetadataServiceNamespaceTest, ANodeRemovedElsewhereIsDroppedFromTheCache) {
  MetadataServiceFixture service(cluster_);
  OtherSession other;
  service->mknod("/f", 0644, 0, 'f', 0);
  service->getattr("/f");
  // Required by the call to receive the parent's attributes; the test does not look at them.
  FileAttributes parent;
  bool updated = false;
  other->unlink(1, "f", parent, updated);
  EXPECT_EQ(thrown<LyrError>([&] { service->access("/f", 4); }).status(),
            LyrStatus::kNoSuchFileOrDirectory);
  const size_t before = service.requests(kLookup);
  EXPECT_THROW(service->getattr("/f"), LyrError);
  // The extra request shows that access removed the stale entry without storing a negative one in
  // its place.
  EXPECT_EQ(service.requests(kLookup), before + 1);
}

// A dropped request ends in a time-out, which says nothing about the node, so the entry stays: the
// old mode 0644 is served without a request. Compare the refusal by status above, which does drop
// the entry.
TEST_F(MetadataServiceNamespaceTest, AFailedRequestWithoutStatusLeavesTheCacheAlone) {
  MetadataServiceFixture service(cluster_,
                                 [](Configuration& config) { config.requestTimeout = 500ms; });
  service->mknod("/f", 0644, 0, 'f', 0);
  service->getattr("/f");
  service.startReplayLog();
  FaultRule drop;
  drop.type = cltoma::setattr::kType;
  drop.kind = FaultKind::kDrop;
  drop.uses = 1;
  cluster_.faults().add(drop);
  // 0x02 selects the mode, so the zeros for owner, group and times are not applied.
  EXPECT_THROW(service->setattr("/f", 0x02, 0600, 0, 0, 0, 0, SugidClearMode::kDefault),
               MasterClientException);
  const size_t before = service.requests(kLookup);
  EXPECT_EQ(service->getattr("/f").attributes.mode, 0644);
  EXPECT_EQ(service.requests(kLookup), before);
  // Record 0, because getattr has added its own after it. 0600 is written as 384.
  EXPECT_EQ(service.replayRecords()[0],
            "setattr(path=/f, setMask=2, newMode=384, newUid=0, newGid=0, newAtime=0, "
            "newMtime=0, sugidClearMode=4) -> EXCEPTION");
}

// The attributes returned by setattr go straight into the cache: the look-up shows 0600 without a
// request, so the entry was neither left stale nor merely dropped.
TEST_F(MetadataServiceNamespaceTest, SetattrStoresTheNewAttributes) {
  MetadataServiceFixture service(cluster_);
  service->mknod("/f", 0644, 0, 'f', 0);
  EXPECT_EQ(service->setattr("/f", 0x02, 0600, 0, 0, 0, 0, SugidClearMode::kDefault).mode, 0600);
  const size_t before = service.requests(kLookup);
  EXPECT_EQ(service->getattr("/f").attributes.mode, 0600);
  EXPECT_EQ(service.requests(kLookup), before);
}

// Every change through one name of a hard-linked file shows through the other name at once,
// whatever the cache held for it.
TEST_F(MetadataServiceNamespaceTest, AChangeThroughOneNameReachesTheOtherNames) {
  // A change acts through /d/first or its directory; the check then looks at the attributes seen
  // through /second.
  struct Case {
    const char* name;
    std::function<void(MetadataService&)> change;
    std::function<void(const FileAttributes&)> check;
  };
  // The file starts with two names. Linking a third gives 3; removing /d/first, or renaming
  // another file over it, leaves 1.
  const Case cases[] = {
      {"link", [](MetadataService& s) { s.link("/d/third", "/d/first"); },
       [](const FileAttributes& a) { EXPECT_EQ(a.nlink, 3u); }},
      {"unlink", [](MetadataService& s) { s.unlink("/d/first"); },
       [](const FileAttributes& a) { EXPECT_EQ(a.nlink, 1u); }},
      {"rename over", [](MetadataService& s) {
         // A separate file, so that the rename replaces /d/first and takes one name from the
         // hard-linked file.
         s.mknod("/d/other", 0644, 0, 'f', 0);
         s.rename("/d/other", "/d/first");
       },
       [](const FileAttributes& a) { EXPECT_EQ(a.nlink, 1u); }},
      {"chmod", [](MetadataService& s) {
         s.setattr("/d/first", 0x02, 0600, 0, 0, 0, 0, SugidClearMode::kDefault);
       },
       [](const FileAttributes& a) { EXPECT_EQ(a.mode, 0600); }},
      {"chown", [](MetadataService& s) {
         // 0x04 selects the owner, so the zero given as mode is not applied.
         s.setattr("/d/first", 0x04, 0, 1234, 0, 0, 0, SugidClearMode::kDefault);
       },
       [](const FileAttributes& a) { EXPECT_EQ(a.uid, 1234u); }},
      {"write (the path is dropped)", [](MetadataService& s) { s.invalidatePath("/d/first"); },
       [](const FileAttributes&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCluster cluster;
    MetadataServiceFixture service(cluster);
    service->mkdir("/d", 0755, 0, false);
    service->mknod("/d/first", 0644, 0, 'f', 0);
    service->link("/second", "/d/first");
    // Both names are looked up before the change, so that an old entry for /second is there to be
    // served by mistake.
    service->getattr("/d/first");
    EXPECT_EQ(service->getattr("/second").attributes.nlink, 2u);  // cached
    c.change(*service);
    const size_t before = service.requests(kLookup);
    c.check(service->getattr("/second").attributes);
    // One request in each case, including the last one, where the attributes stay the same and
    // only this count shows that /second was dropped.
    EXPECT_EQ(service.requests(kLookup), before + 1);
  }
}

// A file written or cut long after its name was looked up: the change is known by the inode,
// and the other names go too although the written name's own entry left the cache long ago.
TEST_F(MetadataServiceNamespaceTest, AChangeByInodeReachesOtherNamesAfterItsOwnEntryIsGone) {
  MetadataServiceFixture service(cluster_, {}, withClock());
  service->mkdir("/d", 0755, 0, false);
  service->mknod("/d/first", 0644, 0, 'f', 0);
  service->link("/second", "/d/first");
  // Kept for invalidateFile below, as the path's own entry will have left the cache by then.
  const uint32_t inode = service->getattr("/d/first").inode;
  clock_.advance(std::chrono::minutes(10));
  // The cache's cleanup, once a second of the service's clock, sweeps what expired meanwhile
  // (had it not run yet, the written name would still lead to the others and this would pass
  // without showing anything).
  ASSERT_TRUE(eventually([] { return counter(kAttributeEntries) == 0; }));
  // Brings back /second alone, so nothing cached for /d/first can lead to it.
  service->getattr("/second");
  const size_t cached = service.requests(kLookup);
  // The path has no entry any more; only the inode connects this call with /second.
  service->invalidateFile("/d/first", inode);
  service->getattr("/second");
  EXPECT_EQ(service.requests(kLookup), cached + 1);
}

// With entries kept per caller, a cached look-up below a directory must not outlive a change
// that takes the right to search it.
TEST_F(MetadataServiceNamespaceTest, AChangeOfADirectorysRightsDropsWhatLiesBelowIt) {
  // Per-caller entries and no clock of the test's own, as nothing here has to expire.
  MetadataServiceFixture service(cluster_, {}, {CacheSharing::kPerCaller, nullptr});
  service->mkdir("/d", 0755, 0, false);
  service->mkdir("/d/e", 0755, 0, false);
  service->mknod("/d/e/f", 0644, 0, 'f', 0);
  service->mknod("/dx", 0644, 0, 'f', 0);
  // User 1000 fills the cache while /d still lets everyone search it.
  RequestContext::set(1000, 1000, 1);
  service->getattr("/d/e/f");
  service->getattr("/dx");
  RequestContext::set(0, 0, 1);
  // Done by user 0, whose change must also reach entries kept for user 1000. The path /d/e/f lies
  // two levels down, so dropping only direct children would not be enough.
  service->setattr("/d", 0x02, 0700, 0, 0, 0, 0, SugidClearMode::kDefault);
  RequestContext::set(1000, 1000, 1);
  // The refusal has to come from the master; a surviving entry would have answered with the file's
  // attributes.
  EXPECT_EQ(thrown<LyrError>([&] { service->getattr("/d/e/f"); }).status(),
            LyrStatus::kPermissionDenied);
  const size_t before = service.requests(kLookup);
  service->getattr("/dx");  // a sibling sharing the name's first letters stays cached
  EXPECT_EQ(service.requests(kLookup), before);
  // Leaves the thread as user 0 for the tear-down of the service.
  RequestContext::set(0, 0, 1);
}

}  // namespace
}  // namespace lyr::test
