// Bandwidth limits between client sessions through the protocol: the configuration is pushed
// after registration when the master has one and whenever it changes; grants come from one
// budget per storage node group that all sessions share, never exceed it, and carry whatever
// validity, window and retry delay the test chose, hostile values included.
#include <gtest/gtest.h>

#include "protocol/bandwidth_messages.h"
#include "tests/cluster/session_test_client.h"
#include "tests/cluster/test_cluster.h"

namespace lyr::test {
namespace {

BandwidthGrant ask(SessionTestClient& s, const std::string& group, uint64_t size) {
  NetworkPacket reply =
      s.exchange(cltoma::iolimit::serialize(kMessageIdPlaceholder, 1000, 100, group, size));
  return matocl::iolimit::deserialize(reply.bytes()).grant;
}

TEST(QosTest, GrantsDrawFromOneBudgetPerGroupThatTheSessionsShare) {
  TestCluster cluster;
  cluster.setBandwidthBudget("ssd", 1000);
  SessionTestClient a(cluster.serverAddress(0));
  SessionTestClient b(cluster.serverAddress(0));
  EXPECT_EQ(ask(a, "ssd", 600).grantedBytes, 600u);
  EXPECT_EQ(ask(b, "ssd", 600).grantedBytes, 400u);
  EXPECT_EQ(ask(a, "ssd", 1).grantedBytes, 0u);
  EXPECT_EQ(ask(b, "hdd", 1u << 30).grantedBytes, 1u << 30);  // no budget: no limit
  EXPECT_EQ(ask(a, "ssd", 0).grantedBytes, 0u);
  std::vector<BandwidthRequestRecord> seen = cluster.bandwidthRequests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].group, "ssd");
  EXPECT_EQ(seen[1].uid, 1000u);
  EXPECT_EQ(seen[1].gid, 100u);
  EXPECT_EQ(seen[1].requested, 600u);
  EXPECT_EQ(seen[1].granted, 400u);
}

TEST(QosTest, GrantsCarryTheChosenTermsHostileOnesIncluded) {
  TestCluster cluster;
  SessionTestClient a(cluster.serverAddress(0));
  const BandwidthGrantTerms table[] = {
      {1'000'000, 2'000'000, 500'000},
      {0, 0, 0},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const BandwidthGrantTerms& terms : table) {
    SCOPED_TRACE(terms.validityUs);
    cluster.setBandwidthGrantTerms(terms);
    BandwidthGrant grant = ask(a, "ssd", UINT64_MAX);
    EXPECT_EQ(grant.grantedBytes, UINT64_MAX);
    EXPECT_EQ(grant.validityUs, terms.validityUs);
    EXPECT_EQ(grant.rateWindowUs, terms.windowUs);
    EXPECT_EQ(grant.retryDelayUs, terms.retryDelayUs);
  }
  cluster.setBandwidthBudget("ssd", UINT64_MAX);
  EXPECT_EQ(ask(a, "ssd", UINT64_MAX).grantedBytes, UINT64_MAX);
  EXPECT_EQ(ask(a, "ssd", 1).grantedBytes, 0u);
}

TEST(QosTest, TheConfigurationIsPushedAfterRegistrationAndOnEveryChange) {
  TestCluster cluster;
  SessionTestClient before(cluster.serverAddress(0));
  before.sync();
  EXPECT_TRUE(before.pushed().empty());  // nothing configured: nothing pushed

  cluster.setBandwidthLimits(matocl::iolimitsConfig::kPerUidFlag, {"ssd", "hdd"});
  matocl::iolimitsConfig::Config expected{1, {"ssd", "hdd"}};
  EXPECT_EQ(matocl::iolimitsConfig::deserialize(before.nextPushed().bytes()), expected);
  SessionTestClient after(cluster.serverAddress(0));
  EXPECT_EQ(matocl::iolimitsConfig::deserialize(after.nextPushed().bytes()), expected);

  cluster.setBandwidthLimits(0, {});
  for (SessionTestClient* s : {&before, &after}) {
    EXPECT_EQ(matocl::iolimitsConfig::deserialize(s->nextPushed().bytes()),
              matocl::iolimitsConfig::Config{});
  }
}

}  // namespace
}  // namespace lyr::test
