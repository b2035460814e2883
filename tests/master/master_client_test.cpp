// The MasterClient frame against the local test cluster: chunk size, the master-version
// checks of a new session, the root inode of a mounted subfolder, the chunk-server list.
#include "master/master_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/chunkserver_state_registry.h"
#include "tests/cluster/server_session_messages.h"
#include "tests/support/captured_log.h"
#include "tests/master/master_client_test_util.h"
#include "tests/protocol/golden_replies.h"
#include "tests/support/kdc_fixture.h"

namespace lyr::test {
namespace {

// Checks what a client learns from its master when a session opens: chunk size, version refusals,
// root inode and chunk-server versions. The cluster is set up first, then a ClientOf writes the
// configuration and builds the client, and start() opens the session. Settings and scripted
// replies that the session depends on must therefore be in place before start(). Afterwards the
// tests read the client's state, the captured log, or the requests the cluster recorded. A refused
// session shows up as an exception thrown by start().
TEST(MasterClientTest, ChunkSizeComesFromTheSessionAndIsLogged) {
  struct Case {
    uint8_t bits;
    // Needs 64 bits: the largest case is 4 << 30 = 4294967296, one more than a uint32_t can hold.
    uint64_t size;
    const char* line;
  } cases[] = {{26, 64ULL << 20, "The chunk size is 64 MiB"},
               {16, 64ULL << 10, "The chunk size is 64 KiB"},
               {32, 4ULL << 30, "The chunk size is 4096 MiB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.bits));
    CapturedLog log;
    TestCluster cluster;
    cluster.setChunkSizeBits(c.bits);
    ClientOf client(cluster);
    EXPECT_EQ(client->getChunkSize(), 1u);  // no session yet
    client.start();
    EXPECT_EQ(client->getChunkSizeBits(), c.bits);
    EXPECT_EQ(client->getChunkSize(), c.size);
    EXPECT_TRUE(log.contains(c.line));
  }
}

// A chunk smaller than one 64 KiB block, or one whose offsets do not fit 32 bits, would break
// every reader and writer: such a session is refused.
TEST(MasterClientTest, ChunkSizesOutsideTheSupportedRangeRefuseTheSession) {
  // 15 and 33 are the nearest values outside the range, since 16 and 32 are accepted in the test
  // above. 2^15 is 32 KiB, half a block.
  for (uint8_t bits : {uint8_t{15}, uint8_t{33}, uint8_t{0}}) {
    SCOPED_TRACE(int(bits));
    TestCluster cluster;
    cluster.setChunkSizeBits(bits);
    ClientOf client(cluster);
    // When start() throws, ClientOf has not yet set its started flag, so its destructor does not
    // try to close a session that never opened.
    auto e = thrown<MasterClientException>([&] { client.start(); });
    EXPECT_NE(std::string(e.what()).find("MasterClient::initializeSession failed"),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find("the master reported a chunk size of 2^" +
                                         std::to_string(bits) + " bytes"),
              std::string::npos)
        << e.what();
  }
}

TEST(MasterClientTest, MasterVersionChecksInTheirOrder) {
  // Shared by two rows, so that the row which also needs GSSAPI proves that the ACL refusal wins.
  const std::string acl =
      "master server version 2.9.10 doesn't support ACL requests required by this client; the "
      "version of the master server required for getting and setting ACLs is >= 2.9.11";
  struct Case {
    const char* name;
    LyrVersion version;
    bool permissions;
    bool kerberos;
    bool metawatch;
    std::string refusal;  // empty: accepted
    bool warning;
  };
  const std::string gssapi =
      "master server version 2.9.23 doesn't support GSSAPI authentication required by this "
      "client; the version of the master server required for GSSAPI authentication is >= 2.9.24";
  // The rows stand on both sides of each limit, such as 2.9.10 refused and 2.9.11 accepted for ACL
  // requests. The first row switches on all three features, yet must be refused for its version
  // alone.
  const Case cases[] = {
      {"too old",
       {2, 9, 9},
       true,
       true,
       true,
       "master server version 2.9.9 is not supported; the required version of the master "
       "server is >= 2.9.10",
       false},
      {"oldest supported", {2, 9, 10}, false, false, false, "", false},
      {"ACL requests needed", {2, 9, 10}, true, false, false, acl, false},
      {"ACL requests checked before GSSAPI", {2, 9, 10}, true, true, false, acl, false},
      {"ACL requests supported", {2, 9, 11}, true, false, false, "", false},
      {"GSSAPI needed", {2, 9, 23}, false, true, false, gssapi, false},
      {"GSSAPI needed, ACL requests supported", {2, 9, 23}, true, true, false, gssapi, false},
      {"no notifications", {2, 10, 1}, false, false, true, "", true},
      {"notifications", {2, 10, 2}, false, false, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    TestCluster::Options options;
    options.nonHa = true;
    options.version = c.version;
    TestCluster cluster(options);
    // The settings go in through a callback because ClientOf writes the configuration before it
    // builds the MasterClient.
    ClientOf client(cluster, [&](Configuration& config) {
      config.allowChangingPermissions = c.permissions;
      config.kerberos = c.kerberos;
      config.metawatch = c.metawatch;
    });
    if (c.refusal.empty()) {
      client.start();
    } else {
      auto e = thrown<MasterClientException>([&] { client.start(); });
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    // Checked for refused rows too. The "too old" row asks for notifications but must not log the
    // warning. Only 2.10.1, one step below the first version that supports them, gives it.
    EXPECT_EQ(log.contains("Notifications on metadata changes were requested for the mounted "
                           "subtree, but the master server (version " +
                           c.version.toString() +
                           ") does not support them; notifications will not be provided."),
              c.warning);
  }
}

// The first master version that understands GSSAPI passes the check and the session is
// registered with Kerberos.
TEST(MasterClientTest, GssapiSessionWithTheFirstMasterThatSupportsIt) {
  // Declared first so that it is destroyed last, after the client and the cluster that use its
  // realm and keytab.
  KdcFixture kdc;
  kdc.useRealm();
  kdc.kinitUser();
  TestCluster::Options options;
  options.nonHa = true;
  // One step above 2.9.23, which the table of version checks expects to be refused.
  options.version = LyrVersion{2, 9, 24};
  options.kerberos = true;
  options.keytab = kdc.serviceKeytab();
  TestCluster cluster(options);
  ClientOf client(cluster, [](Configuration& config) {
    config.kerberos = true;
    config.masterNetbiosName = KdcFixture::kServiceHost;
  });
  client.start();
  auto sessions = cluster.sessions();
  // Stops the test here if the count is wrong, because front() on an empty list is undefined.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.front().kerberos);
}

TEST(MasterClientTest, SubfolderRootIsLookedUpAtEveryNewSession) {
  TestCluster cluster;
  // Scripted before start(), because opening the session already sends this look-up.
  cluster.script(cltoma::lookupPath::kType, golden::kLookupPath);  // inode 9
  ClientOf client(cluster, [](Configuration& config) { config.subfolder = "/a/b"; });
  client.start();
  EXPECT_EQ(client->getRootInode(), 9u);
  // The expected length 0x1E is 30: version 4, message id 4, inode 4, path 4 + 5, flags 1, uid 4
  // and gid 4. The path counts 5 bytes because its terminator is included.
  auto lookup = client.lastRequest(cltoma::lookupPath::kType);
  ASSERT_TRUE(lookup);
  // Inode 1, the path, flags 5 (the master resolves links), uid 0, gid 0.
  EXPECT_EQ(lookup->bytes,
            concat({hexBytes("00 00 11 37 00 00 00 1E | 00 00 00 00"), u32Bytes(*lookup->messageId),
                    hexBytes("00 00 00 01 | 00 00 00 05"), ascii("/a/b"),
                    hexBytes("00 | 05 | 00 00 00 00 | 00 00 00 00")}));
  // Look-ups start there.
  client->lookupPath("c");
  // The inode follows 8 header bytes, the version and the message id, so it fills bytes 16 to 19.
  // It is big-endian, which puts the value 9 in byte 19.
  EXPECT_EQ(client.lastRequest(cltoma::lookupPath::kType)->bytes[19], 9);
}

// Without a subfolder the root is inode 1 and start() must not send a look-up.
TEST(MasterClientTest, MountedRootNeedsNoLookup) {
  TestCluster cluster;
  ClientOf client(cluster);
  client.start();
  EXPECT_EQ(client->getRootInode(), 1u);
  EXPECT_TRUE(client.requests(cltoma::lookupPath::kType).empty());
}

// The port must match the one versionOf uses below, because the registry is searched by the whole
// address.
ListedChunkserver listed(LyrVersion version, uint32_t ip) {
  ListedChunkserver server;
  server.version = version;
  server.address = NetworkAddress(ip, 9422);
  return server;
}

TEST(MasterClientTest, ChunkserverVersionsFollowTheMastersList) {
  const uint32_t known = 0x0A636301;
  const uint32_t skipped = 0x0A636302;
  TestCluster cluster;
  // The second entry has major version 256, one more than a byte can hold. Its address must keep
  // the default version while the entry before it still takes effect.
  cluster.setChunkservers({listed({5, 13, 1}, known), listed({256, 0, 0}, skipped)});
  ClientOf client(cluster);
  client.start();
  auto versionOf = [](uint32_t ip) {
    ChunkserverState& state = chunkserverStateRegistry().get(NetworkAddress(ip, 9422));
    // Held while the version is copied out, because the client may update the state from another
    // thread.
    std::lock_guard lock(state.mutex);
    return state.version;
  };
  EXPECT_EQ(versionOf(known), (LyrVersion{5, 13, 1}));
  EXPECT_EQ(versionOf(skipped), (LyrVersion{}));

  // A list the master pushes later updates the versions it names.
  cluster.push(client->getSessionId(), server::buildChunkserverList({listed({5, 14, 0}, known)}));
  // The pushed list is handled asynchronously, so the version is polled for instead of being read
  // once.
  EXPECT_TRUE(eventually([&] { return versionOf(known) == LyrVersion{5, 14, 0}; }));
}

}  // namespace
}  // namespace lyr::test
