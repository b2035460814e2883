// The master's chunk size and version, which tools talking through the client's master proxy read
// from the mount's extended attributes: present only while the client runs a proxy.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "core/exception.h"
#include "fuse/client_xattrs.h"
#include "fuse/lyr_client.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/client_command_line.h"

namespace lyr {
namespace {

// Runs one test body twice against a cluster with 1 MiB chunks (20 bits) and version 5.14.3, with
// the bool parameter deciding whether the client is told to run a proxy. The fixture's cluster_
// member exists before SetUp, which needs its port for the client's command line. The test calls
// getxattr on the client object directly, so no mount takes part.
test::TestCluster::Options clusterOptions() {
  test::TestCluster::Options options;
  options.chunkSizeBits = 20;
  options.version = LyrVersion{5, 14, 3};
  return options;
}

class MasterProxyXattrsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> arguments = {"--master-connect-timeout=2s"};
    if (GetParam()) arguments.push_back("--master-proxy=yes");
    test::installClientCommandLine(cluster_.advertiser().port, arguments);
    client_ = std::make_unique<LyrClient>([] {});
  }
  void TearDown() override {
    // The client goes before the global configuration, and both go before cluster_, which is
    // destroyed with the fixture after TearDown.
    client_.reset();
    gConfiguration.reset();
  }

  test::TestCluster cluster_{clusterOptions()};
  std::unique_ptr<LyrClient> client_;
};

// Copies instead of casting, because a byte array need not be aligned for a uint32_t. The word is
// taken in the host's byte order.
uint32_t wordOf(const uint8_t* bytes) {
  uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

TEST_P(MasterProxyXattrsTest, ChunkSizeBitsAndMasterVersionWhileAProxyRuns) {
  const bool proxy = GetParam();
  ASSERT_EQ(client_->masterProxy() != nullptr, proxy);
  for (const std::string& name : {kMasterProxyChunkSizeXattr, kMasterProxyVersionXattr}) {
    SCOPED_TRACE(name);
    uint8_t value[8] = {};
    if (!proxy) {
      try {
        client_->getxattr("/", name, value, sizeof value);
        ADD_FAILURE() << "no proxy, no value";
      } catch (const LyrError& e) {
        EXPECT_EQ(e.status(), LyrStatus::kAttributeNotFound);
      }
      continue;
    }
    EXPECT_EQ(client_->getxattr("/", name, nullptr, 0), 4u) << "a size query";
    try {
      // Three bytes are one short of the value, so the call must throw rather than return a cut
      // value.
      client_->getxattr("/", name, value, 3);
      ADD_FAILURE() << "a buffer too small";
    } catch (const LyrError& e) {
      EXPECT_EQ(e.status(), LyrStatus::kResultTooLarge);
    }
    // The length is asserted before wordOf decodes the first four of the eight bytes.
    ASSERT_EQ(client_->getxattr("/", name, value, sizeof value), 4u);
    // 5.14.3 packs as major << 16 | minor << 8 | micro.
    EXPECT_EQ(wordOf(value), name == kMasterProxyChunkSizeXattr ? 20u : 0x00050E03u);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutProxy, MasterProxyXattrsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Proxy" : "NoProxy"; });

}  // namespace
}  // namespace lyr
