// Maintenance, file-length notices, open-inode reports and the open-files listing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "protocol/file_messages.h"
#include "protocol/lock_messages.h"
#include "tests/data/data_service_harness.h"
#include "tests/data/master_notices.h"
#include "tests/support/captured_log.h"
#include "tests/support/eventually.h"
#include "tests/master/master_client_test_util.h"
#include "tests/master/master_test_client.h"
#include "tests/protocol/wire_test_util.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// Delays every write acknowledgement of the chunk servers, keeping written data in the write
// cache's hands for that long.
void delayWriteAcks(DataServiceHarness& h, std::chrono::microseconds delay) {
  ChunkFaultRule rule;
  rule.kind = ChunkFaultKind::kAckDelay;
  rule.delay = delay;
  h.cluster().core().chunkServers.faults().add(rule);
}

// The period of the maintenance thread.
constexpr auto kMaintenancePeriod = 300ms;

// One maintenance pass of a service on the harness's fake clock: moves the clock by a period
// and waits until the pass has ended, that is until the witness's reader has been ticked and
// the thread waits on the clock again. False when no pass came.
bool runMaintenancePass(DataServiceHarness& h, TestReader& witness) {
  const int before = witness.tickCount();
  // The maintenance thread must wait for its period before the clock moves: a move made before
  // it starts waiting is not one it waits through.
  if (!eventually([&] { return h.clock().waiterCount() > 0; })) return false;
  h.clock().advance(kMaintenancePeriod);
  return eventually([&] { return witness.tickCount() > before && h.clock().waiterCount() > 0; });
}

// Runs maintenance passes until `done` holds; false when it never does.
template <typename Predicate>
bool runMaintenanceUntil(DataServiceHarness& h, TestReader& witness, Predicate done) {
  return eventually([&] { return done() || (runMaintenancePass(h, witness) && done()); });
}

TEST(DataServiceMaintenanceTest, AnInodeWithBufferedDataIsClosedByMaintenanceOnceWritten) {
  DataServiceHarness h({.fakeClock = true});
  delayWriteAcks(h, 2s);
  h.open("witness");  // stays open: its reader counts the passes
  TestReader& witness = *h.reader(0);
  const uint64_t descriptor = h.open("f");
  const std::vector<uint8_t> data(1000, 7);
  h.service().pwrite(descriptor, 0, data.size(), data.data());
  h.service().release(descriptor);
  EXPECT_EQ(h.requests(cltoma::release::kType).size(), 0u);
  EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 2u);
  EXPECT_EQ(DataServiceHarness::liveObjects("DescriptorData"), 1u);
  ASSERT_TRUE(runMaintenanceUntil(
      h, witness, [&] { return h.requests(cltoma::release::kType).size() == 1; }));
  ASSERT_TRUE(runMaintenancePass(h, witness));  // two more passes: nothing more to close
  ASSERT_TRUE(runMaintenancePass(h, witness));
  EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 1u);
  EXPECT_EQ(h.requests(cltoma::release::kType).size(), 1u);
  EXPECT_EQ(h.cluster().fileData(h.inodeOf("f")), data);
}

TEST(DataServiceMaintenanceTest, AFailedCloseIsLoggedAndNotRetried) {
  CapturedLog log;
  DataServiceHarness h({.fakeClock = true});
  delayWriteAcks(h, 1s);
  h.open("witness");
  TestReader& witness = *h.reader(0);
  const uint64_t descriptor = h.open("f");
  const uint32_t inode = h.inodeOf("f");
  const uint8_t byte = 1;
  h.service().pwrite(descriptor, 0, 1, &byte);
  h.testCluster().script(cltoma::release::kType, versionedStatus(matocl::release::kType, 3), 1);
  h.service().release(descriptor);
  const std::string warning = "[WARNING] Error closing inode #" + std::to_string(inode) + ": ";
  ASSERT_TRUE(runMaintenanceUntil(h, witness, [&] { return log.contains(warning); }));
  ASSERT_TRUE(runMaintenancePass(h, witness));
  ASSERT_TRUE(runMaintenancePass(h, witness));
  EXPECT_EQ(log.count(warning), 1u);
  EXPECT_EQ(h.requests(cltoma::release::kType).size(), 1u);
  EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 1u);  // the witness's
}

TEST(DataServiceMaintenanceTest, ChangedLengthsReachTheNotifierOncePerOpenFile) {
  DataServiceHarness h({.fakeClock = true});
  std::mutex mutex;
  std::vector<std::string> changed;
  h.service().registerFileChangeNotifier([&](const std::string& path, uint32_t) {
    std::lock_guard lock(mutex);
    changed.push_back(path);
  });
  auto changedPaths = [&] {
    std::lock_guard lock(mutex);
    return changed;
  };
  const uint32_t inode = h.inodeOf("f");
  h.service().open(inode, "/f", 0x01, 0, 7);
  h.service().open(inode, "/f-again", 0x01, 0, 7);
  {
    std::lock_guard lock(mutex);
    changed.clear();  // the first open's own notice
  }
  const uint32_t notOpen = h.inodeOf("g");
  const uint32_t session = h.master().getSessionId();
  h.testCluster().push(session, fileLengthChanged(notOpen));
  // One notice: each one wakes the maintenance pass, so a second could land in a pass of its own.
  h.testCluster().push(session, fileLengthChanged(inode));
  ASSERT_TRUE(eventually([&] { return !changedPaths().empty(); }));  // the notice's own pass
  ASSERT_TRUE(runMaintenancePass(h, *h.reader(0)));
  ASSERT_TRUE(runMaintenancePass(h, *h.reader(0)));
  EXPECT_EQ(changedPaths(), std::vector<std::string>{"/f"});
}

// Attributes cached while the client held no descriptor of a file may predate another client's
// writes: the first open drops them, later opens of the same file leave them.
TEST(DataServiceMaintenanceTest, TheFirstOpenOfAFileDropsItsCachedAttributes) {
  DataServiceHarness h;
  std::vector<std::string> changed;  // the notifier runs on this thread, inside open
  h.service().registerFileChangeNotifier(
      [&](const std::string& path, uint32_t) { changed.push_back(path); });
  const uint32_t inode = h.inodeOf("f");
  const uint64_t first = h.service().open(inode, "/f", 0x01, 0, 7).descriptor;
  h.service().open(inode, "/f-again", 0x01, 0, 7);
  EXPECT_EQ(changed, std::vector<std::string>{"/f"});
  h.service().release(first);
  h.service().open(inode, "/f-third", 0x01, 0, 7);
  EXPECT_EQ(changed, std::vector<std::string>{"/f"});  // one descriptor stayed open throughout
}

// Every tick reaches the reader of every open descriptor, and none after its release.
TEST(DataServiceMaintenanceTest, EveryOpenDescriptorsReaderIsTickedUntilItsRelease) {
  DataServiceHarness h({.fakeClock = true});
  h.open("a");
  const uint64_t released = h.open("b");
  h.open("c");
  TestReader& witness = *h.reader(0);
  ASSERT_TRUE(runMaintenancePass(h, witness));
  ASSERT_TRUE(runMaintenancePass(h, witness));
  EXPECT_GE(h.reader(1)->tickCount(), 2);
  EXPECT_GE(h.reader(2)->tickCount(), 2);
  h.service().release(released);
  const int ticksAtRelease = h.reader(1)->tickCount();
  const int third = h.reader(2)->tickCount();
  ASSERT_TRUE(runMaintenancePass(h, witness));
  ASSERT_TRUE(runMaintenancePass(h, witness));
  EXPECT_GE(h.reader(2)->tickCount(), third + 2);
  EXPECT_EQ(h.reader(1)->tickCount(), ticksAtRelease);
}

TEST(DataServiceReportsTest, ANewSessionIsToldTheOpenInodesAtOnce) {
  struct Case {
    const char* name;
    uint32_t accessMask;
    uint32_t shareMode;
    uint32_t reportType;
  };
  const Case cases[] = {
      {"without sharing words: the legacy report", 0, 7, cltoma::reservedInodesLegacy::kType},
      {"with sharing words", 1, 3, cltoma::reservedInodes::kType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataServiceHarness h;
    const uint32_t a = h.inodeOf("a");
    const uint32_t b = h.inodeOf("b");
    h.service().open(b, "/b", 0x01, c.accessMask, c.shareMode);
    h.service().open(a, "/a", 0x01, 0, 7);
    const size_t before = h.requests(c.reportType).size();
    h.testCluster().restartMaster(false);
    ASSERT_TRUE(h.awaitRequests(c.reportType, before + 1));
    const std::vector<uint8_t> report = h.requests(c.reportType).at(before).bytes;
    if (c.reportType == cltoma::reservedInodesLegacy::kType) {
      EXPECT_EQ(report, concat({u32Bytes(c.reportType), u32Bytes(8), u32Bytes(a), u32Bytes(b)}));
    } else {
      EXPECT_EQ(report, concat({u32Bytes(c.reportType), u32Bytes(8 + 24), u32Bytes(0), u32Bytes(2),
                                u32Bytes(a), u32Bytes(0), u32Bytes(7), u32Bytes(b), u32Bytes(1),
                                u32Bytes(3)}));
    }
  }
}

TEST(DataServiceReportsTest, RecordsMadeUnderAMasterWithoutSharingReportNeutralWords) {
  DataServiceHarness h;
  h.testCluster().setVersion("master", LyrVersion{2, 12, 0});
  h.testCluster().restartMaster(false);
  ASSERT_TRUE(eventually([&] { return h.master().getMasterVersion() == LyrVersion{2, 12, 0}; }));
  const uint64_t first = h.open("f", 0x01, 1, 3);
  const uint64_t second = h.open("f", 0x01, 2, 5);
  h.service().close(first);
  h.service().close(second);
  EXPECT_EQ(h.requests(cltoma::updateAccess::kType).size(), 0u);

  h.open("f", 0x01, 1, 3);
  h.testCluster().setVersion("master", LyrVersion{5, 13, 1});
  h.testCluster().restartMaster(false);
  const uint32_t type = cltoma::reservedInodes::kType;
  ASSERT_TRUE(h.awaitRequests(type, 1));
  EXPECT_EQ(h.requests(type).at(0).bytes,
            concat({u32Bytes(type), u32Bytes(8 + 12), u32Bytes(0), u32Bytes(1),
                    u32Bytes(h.inodeOf("f")), u32Bytes(0), u32Bytes(7)}));
}

TEST(DataServiceReportsTest, ThePeriodicReportWaitsWhileAFileOperationRuns) {
  DataServiceHarness h(
      {.cluster = {.adjust = [](Configuration& config) { config.closedFilesInterval = 100ms; }}});
  const uint64_t descriptor = h.open("f");
  const uint32_t type = cltoma::reservedInodesLegacy::kType;
  ASSERT_TRUE(h.awaitRequests(type, 2));
  h.reader(0)->holdReads(true);
  std::thread reading([&] {
    uint8_t buffer[10];
    h.service().pread(descriptor, 0, sizeof(buffer), buffer);
  });
  ASSERT_TRUE(eventually([&] { return h.reader(0)->reading(); }));
  const size_t held = h.requests(type).size();
  std::this_thread::sleep_for(500ms);
  const size_t sentMeanwhile = h.requests(type).size() - held;
  h.reader(0)->holdReads(false);
  reading.join();
  EXPECT_LE(sentMeanwhile, 1u);  // at most one that was on its way when the read began
  EXPECT_TRUE(h.awaitRequests(type, held + sentMeanwhile + 1));
}

// An interval of 0 sends the reports every 100 ms, not on every wake-up of the master
// connection (each queued report woke it again: thousands of packets a second).
TEST(DataServiceReportsTest, AZeroIntervalReportsAboutTenTimesASecond) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> adjust;
    std::vector<uint32_t> types;
  };
  const Case cases[] = {
      {"closed-files-interval=0",
       [](Configuration& config) { config.closedFilesInterval = 0s; },
       {cltoma::reservedInodesLegacy::kType}},
      {"locks-held-interval=0",
       [](Configuration& config) { config.locksHeldInterval = 0s; },
       {cltoma::fileLocksHeld::kType, cltoma::rangeLocksHeld::kType}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataServiceHarness h({.cluster = {.adjust = c.adjust}});
    h.open("f");
    for (uint32_t type : c.types) {
      ASSERT_TRUE(h.awaitRequests(type, 1));
    }
    std::vector<size_t> before;
    for (uint32_t type : c.types) {
      before.push_back(h.requests(type).size());
    }
    std::this_thread::sleep_for(1s);
    for (size_t i = 0; i < c.types.size(); ++i) {
      const size_t sent = h.requests(c.types[i]).size() - before[i];
      EXPECT_GE(sent, 3u) << "type " << c.types[i];
      EXPECT_LE(sent, 20u) << "type " << c.types[i];
    }
  }
}

TEST(DataServiceListingTest, RowsFollowDescriptorsAndReadersAreAskedOutsideTheServiceLock) {
  DataServiceHarness h;
  const uint32_t inode = h.inodeOf("f");
  h.service().open(inode, "/f", 0x05, 0, 7);
  h.service().open(inode, "/f", 0x23, 0, 7);
  auto rows = h.service().openFilesSpecialFileEntries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].descriptor, 1u);
  EXPECT_EQ(rows[1].descriptor, 2u);
  EXPECT_EQ(rows[0].inode, inode);
  EXPECT_EQ(rows[1].path, "/f");
  EXPECT_EQ(rows[0].mode, 0x05);
  EXPECT_EQ(rows[1].storageNodeGroup, "_");

  // A reader slow to describe itself holds up the listing, not opens and releases.
  h.reader(0)->holdDescribe(true);
  std::thread listing([&] { h.service().openFilesSpecialFileEntries(); });
  ASSERT_TRUE(eventually([&] { return h.reader(0)->describing(); }));
  const uint64_t other = h.open("g");
  h.service().release(other);
  h.reader(0)->holdDescribe(false);
  listing.join();
}

// Locks held while the master connection breaks: a reclaimed session keeps them and the reports
// that follow agree with the master; a new session has lost them, and the client drops its own
// with one INFO line per kind.
TEST(DataServiceReportsTest, LocksAreReportedAfterAReclaimAndDroppedForANewSession) {
  CapturedLog log;
  DataServiceHarness h(
      {.cluster = {.adjust = [](Configuration& config) { config.locksHeldInterval = 100ms; }}});
  const uint64_t whole = h.open("f");
  const uint64_t ranged = h.open("g");
  h.service().lockFile(whole, FileLockMode::kExclusive, BlockingMode::kNonBlocking);
  h.service().lockFileRange(ranged, 7, FileLockMode::kExclusive, BlockingMode::kNonBlocking, false,
                            0, 100);
  const uint32_t session = h.master().getSessionId();

  h.testCluster().restartMaster(true);
  for (const uint32_t type : {cltoma::fileLocksHeld::kType, cltoma::rangeLocksHeld::kType}) {
    const size_t before = h.requests(type).size();
    ASSERT_TRUE(h.awaitRequests(type, before + 2)) << type;
  }
  EXPECT_EQ(h.master().getSessionId(), session);
  EXPECT_EQ(h.testCluster().lockReportMismatches(), std::vector<std::string>{});
  EXPECT_FALSE(log.contains("forcibly dropped"));

  h.testCluster().restartMaster(false);
  // The paths follow on lines of their own.
  EXPECT_TRUE(log.waitFor("BSD-style locks for the following files were forcibly dropped: \n\t/f"));
  EXPECT_TRUE(log.waitFor("Range locks for the following files were forcibly dropped: \n\t/g"));
  // Taken again under the new session, as if never held.
  h.service().lockFile(whole, FileLockMode::kExclusive, BlockingMode::kNonBlocking);
}

}  // namespace
}  // namespace lyr::test
