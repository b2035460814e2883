// Releasing a descriptor of an Apple Double ("._") file: its data is written out and the change
// announced to the master; a failure of either is logged and the release goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/master_client.h"
#include "protocol/file_messages.h"
#include "protocol/metadata_change_messages.h"
#include "tests/data/data_service_harness.h"
#include "tests/support/captured_log.h"
#include "tests/support/eventually.h"

namespace lyr::test {
namespace {

// A master too old to take the announcement: the release succeeds all the same.
TEST(DataServiceMetadataFileReleaseTest, AnAnnouncementTheMasterCannotTakeIsLogged) {
  CapturedLog log;
  DataServiceHarness h;
  h.testCluster().setVersion("master", LyrVersion{2, 14, 3});
  h.testCluster().restartMaster(false);
  ASSERT_TRUE(eventually([&] { return h.master().getMasterVersion() == LyrVersion{2, 14, 3}; }));
  const uint32_t inode = h.inodeOf("f");
  const uint64_t descriptor = h.service().open(inode, "/dir/._meta", 0x03, 0, 7).descriptor;
  const std::vector<uint8_t> data(1000, 3);
  h.service().pwrite(descriptor, 0, data.size(), data.data());

  EXPECT_NO_THROW(h.service().release(descriptor));
  EXPECT_EQ(log.count("[WARNING] Failed to notify master server about a change to the metadata "
                      "file /dir/._meta: "),
            1u)
      << log.text();
  EXPECT_EQ(h.requests(cltoma::broadcastMetadataChange::kType).size(), 0u);
  EXPECT_EQ(h.cluster().fileData(inode), data);  // written out before the release returned
  EXPECT_EQ(DataServiceHarness::liveObjects("DescriptorData"), 0u);
  EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 0u);
  EXPECT_EQ(h.requests(cltoma::release::kType).size(), 1u);
}

// Data the chunk servers refuse: the flush fails and is logged, the change is still announced,
// and the descriptor and the inode go.
TEST(DataServiceMetadataFileReleaseTest, AFailedFlushIsLoggedAndTheChangeStillAnnounced) {
  CapturedLog log;
  DataServiceHarness h;
  FaultRule refuse;
  refuse.type = cltoma::writeChunk::kType;
  refuse.kind = FaultKind::kStatusReply;
  refuse.status = LyrStatus::kQuotaExceeded;
  h.testCluster().faults().add(refuse);
  const uint32_t inode = h.inodeOf("f");
  const uint64_t descriptor = h.service().open(inode, "/dir/._meta", 0x03, 0, 7).descriptor;
  const uint8_t byte = 1;
  h.service().pwrite(descriptor, 0, 1, &byte);

  EXPECT_NO_THROW(h.service().release(descriptor));
  EXPECT_EQ(log.count("[WARNING] Failed to flush data for metadata file /dir/._meta when "
                      "releasing its descriptor: some data was lost for /dir/._meta (Quota "
                      "exceeded)"),
            1u)
      << log.text();
  EXPECT_EQ(h.requests(cltoma::broadcastMetadataChange::kType).size(), 1u);
  EXPECT_EQ(DataServiceHarness::liveObjects("DescriptorData"), 0u);
  EXPECT_EQ(DataServiceHarness::liveObjects("InodeData"), 0u);
  EXPECT_EQ(h.requests(cltoma::release::kType).size(), 1u);
}

}  // namespace
}  // namespace lyr::test
