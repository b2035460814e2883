// Releasing a descriptor through the client: the kernel forgets the handle whatever happens, so
// the client must forget the descriptor and the open inode too, also when closing it failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/stats_registry.h"
#include "fuse/lyr_client.h"
#include "protocol/file_messages.h"
#include "tests/cluster/test_cluster.h"
#include "tests/master/master_client_test_util.h"
#include "tests/support/client_command_line.h"

namespace lyr::test {
namespace {

uint64_t liveObjects(const std::string& type) {
  const auto snapshot = StatsRegistry::instance().snapshot();
  auto it = snapshot.find("objects." + type);
  return it == snapshot.end() ? 0 : it->second;
}

size_t requestsOf(TestCluster& cluster, uint32_t type) {
  size_t count = 0;
  for (const LoggedPacket& packet : cluster.packets().all()) {
    if (packet.type == type) ++count;
  }
  return count;
}

TEST(LyrClientReleaseTest, AFailedCloseStillReleasesTheDescriptorAndTheInode) {
  TestCluster cluster;
  // Files named *.lock are opened with sharing words, so closing one tells the master.
  installClientCommandLine(cluster.advertiser().port,
                           {"--master-connect-timeout=2s", "--autolock-suffixes=.lock"});
  auto client = std::make_unique<LyrClient>([] {});
  const uint64_t descriptor = client->create("/f.lock", S_IFREG | 0644, 0, O_RDWR);
  ASSERT_EQ(liveObjects("DescriptorData"), 1u);
  ASSERT_EQ(liveObjects("InodeData"), 1u);

  cluster.script(cltoma::updateAccess::kType, versionedStatus(matocl::updateAccess::kType, 3), 1);
  try {
    client->release(descriptor);
    ADD_FAILURE() << "the close's failure was not reported";
  } catch (const LyrError& e) {
    EXPECT_EQ(e.status(), LyrStatus::kNoSuchFileOrDirectory);
  }
  EXPECT_EQ(requestsOf(cluster, cltoma::updateAccess::kType), 1u);
  EXPECT_EQ(liveObjects("DescriptorData"), 0u);
  EXPECT_EQ(liveObjects("InodeData"), 0u);
  EXPECT_EQ(requestsOf(cluster, cltoma::release::kType), 1u) << "the inode stayed open at the master";
  // The descriptor is gone: releasing it again is refused rather than done twice.
  EXPECT_THROW(client->release(descriptor), Exception);
  EXPECT_EQ(requestsOf(cluster, cltoma::release::kType), 1u);

  client.reset();
  gConfiguration.reset();
}

}  // namespace
}  // namespace lyr::test
