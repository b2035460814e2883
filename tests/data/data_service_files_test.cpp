// Opening, closing and releasing descriptors against the test cluster's master.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "protocol/file_messages.h"
#include "protocol/metadata_change_messages.h"
#include "tests/data/data_service_harness.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"
#include "tests/master/master_test_client.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

// The (access mask, share mode) of every access update the master received.
std::vector<std::pair<uint32_t, uint32_t>> accessUpdates(DataServiceHarness& h) {
  std::vector<std::pair<uint32_t, uint32_t>> updates;
  for (const LoggedPacket& p : h.requests(cltoma::updateAccess::kType)) {
    // Both words are read big-endian from the raw packet, the mask at byte 20 and the share mode
    // at byte 24.
    updates.emplace_back(bigEndianU32At(p.bytes, 20), bigEndianU32At(p.bytes, 24));
  }
  return updates;
}

TEST(DataServiceFilesTest, UnknownAndReleasedDescriptorsAreBadDescriptors) {
  DataServiceHarness h;
  uint8_t buffer[10];
  // Nothing has been opened yet and the first open below gets number 1, so 0 names no descriptor.
  auto unknown = thrown<DataServiceException>([&] { h.service().pread(0, 0, 10, buffer); });
  EXPECT_EQ(unknown.message(),
            "DataService::pread(0, 0, 10) failed\n  caused by: Bad file descriptor");
  EXPECT_EQ(unknown.status(), LyrStatus::kIoError);

  EXPECT_EQ(h.open("a"), 1u);
  EXPECT_EQ(h.open("a"), 2u);
  // A closed descriptor still exists until it is released, which is why release succeeds here;
  // from then on each call in the table must fail.
  h.service().close(1);
  h.service().release(1);
  struct Case {
    const char* text;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"DataService::close(1) failed", [&] { h.service().close(1); }},
      {"DataService::release(1) failed", [&] { h.service().release(1); }},
      {"DataService::fdatasync(1) failed", [&] { h.service().fdatasync(1, SyncMode::kWait); }},
      {"DataService::pwrite(1, 5, 1) failed", [&] { h.service().pwrite(1, 5, 1, buffer); }},
      {"DataService::unlockFile(1) failed", [&] { h.service().unlockFile(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = thrown<DataServiceException>(c.call);
    EXPECT_EQ(e.message(), std::string(c.text) + "\n  caused by: Bad file descriptor");
  }
  EXPECT_EQ(h.open("b"), 3u);  // numbers are never handed out twice
}

TEST(DataServiceFilesTest, TemporaryStatusesAreRetriedWithAPauseFromTheThirdAttempt) {
  CapturedLog log;
  DataServiceHarness h({.fakeClock = true});
  const uint32_t inode = h.newFile("f");
  // The first two opens get status 14 (Chunk is busy) and the third is answered by the cluster
  // itself.
  h.testCluster().script(cltoma::sharingOpen::kType,
                         versionedStatus(matocl::sharingOpen::kType, 14), 2);
  const int64_t start = h.clock().now();
  const OpenResult opened = h.service().open(inode, "/f", 0x01, 0, 7);
  EXPECT_EQ(opened.inode, inode);
  // Attempt 2 follows at once and attempt 3 comes 2 s later, so the fake clock moves by exactly 2
  // s in total.
  EXPECT_EQ(h.clock().now() - start, std::chrono::nanoseconds(2s).count());
  EXPECT_EQ(h.requests(cltoma::sharingOpen::kType).size(), 3u);
  EXPECT_EQ(log.count("Failed to open"), 2u);
  EXPECT_TRUE(log.contains("[WARNING] Failed to open /f, will retry (attempt 1): Chunk is busy"));
  EXPECT_TRUE(log.contains("[WARNING] Failed to open /f, will retry (attempt 2): Chunk is busy"));
}

TEST(DataServiceFilesTest, OpenFailuresLeaveNoRecordBehind) {
  struct Case {
    const char* name;
    std::optional<uint8_t> scriptedStatus;  // answered to every open
    uint8_t mode;
    std::chrono::microseconds requestTimeout;
    // When set, the master's status reaches the caller as a plain LyrError; a time-out is wrapped
    // in the service's own exception instead.
    std::optional<LyrStatus> lyrError;  // else a DataServiceException with `text`
    const char* text;
    size_t opens;
    size_t warnings;
  };
  // Status 14 is retried in the test above under mode 0x01, but mode 0x41 gives up after one
  // attempt. Status 12 is retried until 30 s have passed: one open at once, then 16 more at 0, 2,
  // 4 and so on up to 30 s, which makes 17. A time-out of 0 s sends no open at all, and the
  // message says IO error as no status was received.
  const Case cases[] = {
      {"a status that is not temporary", 3, 0x01, 30s, LyrStatus::kNoSuchFileOrDirectory, "", 1, 0},
      {"no retries asked for", 14, 0x41, 30s, LyrStatus::kChunkBusy, "", 1, 0},
      {"temporary until the time-out", 12, 0x01, 30s, std::nullopt,
       "DataService::open('/f') failed\n  caused by: timeout while trying to open /f "
       "(Not enough chunk servers)",
       17, 17},  // at 0 s, 0 s, 2 s, ... 30 s
      {"time-out before the first attempt", std::nullopt, 0x01, 0s, std::nullopt,
       "DataService::open('/f') failed\n  caused by: timeout while trying to open /f (IO error)", 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    DataServiceHarness h({.fakeClock = true});
    const uint32_t inode = h.newFile("f");
    if (c.scriptedStatus) {
      h.testCluster().script(cltoma::sharingOpen::kType,
                             versionedStatus(matocl::sharingOpen::kType, *c.scriptedStatus));
    }
    // Set once the harness is built, and put back to 30 s below because the configuration is a
    // global.
    gConfiguration->requestTimeout = c.requestTimeout;
    if (c.lyrError) {
      EXPECT_EQ(thrown<LyrError>([&] { h.service().open(inode, "/f", c.mode, 0, 7); }).status(),
                *c.lyrError);
    } else {
      auto e = thrown<DataServiceException>([&] { h.service().open(inode, "/f", c.mode, 0, 7); });
      EXPECT_EQ(e.message(), c.text);
    }
    gConfiguration->requestTimeout = 30s;
    EXPECT_EQ(h.requests(cltoma::sharingOpen::kType).size(), c.opens);
    EXPECT_EQ(log.count("Failed to open"), c.warnings);
    EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 0u);
    EXPECT_EQ(DataServiceHarness::liveObjects("DescriptorData"), 0u);
  }
}

TEST(DataServiceFilesTest, InodeRecordsStopAtTheLimit) {
  // The limit counts inodes, not descriptors: a and b fill it, so c is refused while a second open
  // of a is still accepted. Both descriptors of a are released before c is tried again.
  DataServiceHarness h({.maxInodeRecords = 2});
  const uint64_t a = h.open("a");
  h.open("b");
  EXPECT_EQ(thrown<LyrError>([&] { h.open("c"); }).status(), LyrStatus::kTooManyOpenFiles);
  const uint64_t again = h.open("a");  // an inode with a record opens again
  EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 2u);
  h.service().release(a);
  h.service().release(again);
  EXPECT_NO_THROW(h.open("c"));
}

TEST(DataServiceFilesTest, CloseSendsTheCombinedSharingWordsWhenTheyChange) {
  DataServiceHarness h;
  // With masks joined by OR and share modes by AND, the three opens give 1|2|0 = 3 and 3&5&7 = 1.
  // Closing the neutral one leaves (3, 1), so nothing is sent. Closing first leaves (2, 5), and
  // closing second leaves no restriction, which is (0, 7).
  const uint64_t first = h.open("f", 0x01, 1, 3);
  const uint64_t second = h.open("f", 0x02, 2, 5);
  const uint64_t neutral = h.open("f", 0x01, 0, 7);
  h.service().close(neutral);  // withdraws nothing
  EXPECT_EQ(accessUpdates(h), (std::vector<std::pair<uint32_t, uint32_t>>{}));
  h.service().close(first);
  EXPECT_EQ(accessUpdates(h), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 5}}));
  h.service().close(second);
  EXPECT_EQ(accessUpdates(h), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 5}, {0, 7}}));
}

TEST(DataServiceFilesTest, AnotherClientMayWriteOnceTheRestrictingDescriptorIsClosed) {
  DataServiceHarness h;
  const uint32_t inode = h.inodeOf("f");
  h.service().open(inode, "/f", 0x01, 0, 7);
  const uint64_t reader = h.service().open(inode, "/f", 0x01, 1, 1).descriptor;  // others: read
  MasterClient other([] {});
  other.initializeSession();
  // Asks for access 2 while sharing everything. The reader's share mode 1 lacks bit 2, so the
  // master refuses; after the close the combined share mode is 7, which has it, even though the
  // first descriptor stays open.
  const uint64_t write = makeSharingPair(2, 7);
  EXPECT_EQ(thrown<LyrError>([&] { other.open(inode, 0x02, write); }).status(),
            LyrStatus::kSharingViolation);
  h.service().close(reader);  // the combined words become (0, 7) again
  EXPECT_NO_THROW(other.open(inode, 0x02, write));
  other.closeSession();
}

TEST(DataServiceFilesTest, ReleasingTheLastDescriptorClosesTheInodeAtTheMaster) {
  DataServiceHarness h;
  const uint64_t first = h.open("f");
  const uint64_t second = h.open("f");
  h.service().release(first);
  // The master hears nothing while another descriptor still uses the inode; the last release sends
  // one message and drops the inode record.
  EXPECT_EQ(h.requests(cltoma::release::kType).size(), 0u);
  EXPECT_EQ(DataServiceHarness::liveObjects("DescriptorData"), 1u);
  h.service().release(second);
  EXPECT_EQ(h.requests(cltoma::release::kType).size(), 1u);
  EXPECT_EQ(DataServiceHarness::liveObjects("DescriptorData"), 0u);
  EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 0u);
  EXPECT_EQ(h.reader(0)->stopPrefetchCount(), 1);
}

TEST(DataServiceFilesTest, AnOpenWhoseWriteHandleFailsIsClosedAtTheMasterUnlessInUse) {
  struct Case {
    const char* name;
    bool anotherDescriptor;  // open on the inode before the failing open
    size_t closes;           // sent for the failing open
  };
  const Case cases[] = {
      {"the inode's only open", false, 1},
      {"beside an open descriptor", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool refuse = false;
    DataServiceHarness h({.beforeWriteHandle = [&](uint32_t) {
      if (refuse) throw WriteCacheException("no write handle here");
    }});
    const uint64_t other = c.anotherDescriptor ? h.open("f") : 0;
    refuse = true;
    auto e = thrown<DataServiceException>([&] { h.open("f"); });
    EXPECT_EQ(e.message(), "DataService::open('/f') failed\n  caused by: no write handle here");
    // The master has already accepted the open when the write handle fails, so it must be told to
    // close the inode again. With another descriptor on the inode that message would be too early,
    // so it waits for that one's release.
    EXPECT_EQ(h.requests(cltoma::release::kType).size(), c.closes);
    EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), c.anotherDescriptor ? 1u : 0u);
    if (c.anotherDescriptor) {
      h.service().release(other);
      EXPECT_EQ(h.requests(cltoma::release::kType).size(), 1u);
    }
  }
}

TEST(DataServiceFilesTest, ReleaseFinishesWhenTheDescriptorsDataWasLost) {
  CapturedLog log;
  DataServiceHarness h;
  const uint64_t descriptor = h.open("f");
  FaultRule refuse;
  refuse.type = cltoma::writeChunk::kType;
  refuse.kind = FaultKind::kStatusReply;
  refuse.status = LyrStatus::kQuotaExceeded;
  h.testCluster().faults().add(refuse);
  const uint8_t byte = 1;
  h.service().pwrite(descriptor, 0, 1, &byte);
  // Neither pwrite nor the background sync throws. Waiting for the log line makes sure the loss is
  // known before release, which then has to report it.
  h.service().fdatasync(descriptor, SyncMode::kBackground);
  ASSERT_TRUE(log.waitFor("Data was permanently lost when writing file /f"));

  auto e = thrown<DataServiceException>([&] { h.service().release(descriptor); });
  EXPECT_EQ(
      e.message(),
      "DataService::release(1) failed\n  caused by: some data was lost for /f (Quota exceeded)");
  EXPECT_EQ(e.status(), LyrStatus::kQuotaExceeded);
  // The descriptor and the inode are gone all the same.
  EXPECT_EQ(DataServiceHarness::liveObjects("DescriptorData"), 0u);
  EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 0u);
  EXPECT_EQ(h.requests(cltoma::release::kType).size(), 1u);
  // The failed release still used up the descriptor, so a second one finds no such number.
  EXPECT_THROW(h.service().release(descriptor), DataServiceException);
}

TEST(DataServiceFilesTest, AppleDoubleFilesAreWrittenOutAndAnnouncedAtRelease) {
  struct Case {
    const char* path;
    bool writes;
    size_t announcements;
  };
  // What counts is the last part of the path: it must begin with ._ and something must have been
  // written. A ._ on a directory or in the middle of the name announces nothing.
  const Case cases[] = {
      {"/dir/._meta", true, 1},
      {"/dir/._meta", false, 0},
      {"/._dir/meta", true, 0},
      {"/dir/a._b", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DataServiceHarness h;
    // The inode decides which file is written, so each row can use f whatever path it passes to
    // open.
    const uint32_t inode = h.inodeOf("f");
    const uint64_t descriptor = h.service().open(inode, c.path, 0x03, 0, 7).descriptor;
    const std::vector<uint8_t> data(1000, 3);
    if (c.writes) {
      h.service().pwrite(descriptor, 0, data.size(), data.data());
    }
    h.service().release(descriptor);
    EXPECT_EQ(h.requests(cltoma::broadcastMetadataChange::kType).size(), c.announcements);
    if (c.announcements > 0) {
      EXPECT_EQ(h.cluster().fileData(inode), data);  // written before release returned
    }
  }
}

}  // namespace
}  // namespace lyr::test
