// The cluster's session behaviour, driven over real sockets with src/protocol's packets.
#include "tests/cluster/test_cluster.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/common_replies.h"
#include "protocol/record_serialization.h"
#include "protocol/session_messages.h"
#include "tests/cluster/server_session_messages.h"
#include "tests/cluster/wire_test_client.h"
#include "tests/support/test_pki.h"

namespace lyr::test {
namespace {

using Topology = matoan::haClusterTopology::Topology;
using Registered = matocl::registerClient::Session;

Topology readTopology(const NetworkPacket& packet) {
  return matoan::haClusterTopology::deserialize(packet.bytes());
}

Registered readAccepted(const NetworkPacket& packet) {
  return matocl::registerClient::deserializeSession(packet.bytes(), 2);
}

// Also reads the answer to a reclaim, which is a plain status as well: kOk there means the session
// was taken over.
LyrStatus readRefusal(const NetworkPacket& packet) {
  return matocl::registerClient::deserializeRefusal(packet.bytes()).status;
}

LyrStatus readShadowReply(const NetworkPacket& packet) {
  return matocl::registerClientToShadow::deserialize(packet.bytes());
}

// Builds a registration in one of three forms. Form 0 carries no flags, form 5 adds flags 3, and
// any other number gives the form with a host name, which the log shows as version 8.
// PasswordRegistrationInEveryForm compares these fixed values with the stored session, so change
// both together.
NetworkPacket passwordForm(uint32_t form, const std::string& user, const std::string& password) {
  namespace reg = cltoma::registerClient;
  const reg::Mount mount{"/mnt/lyr", "/"};
  switch (form) {
    case 0:
      return reg::buildPassword(user, password, mount);
    case 5:
      return reg::buildPasswordWithFlags(user, password, mount, 3);
    default:
      return reg::buildPasswordWithHostname(user, password, mount, 3, "client-host");
  }
}

NetworkPacket reclaimRequest(uint32_t sessionId, const std::string& user,
                             const std::string& token) {
  return cltoma::registerClient::buildReclaim(sessionId, user, token);
}

NetworkPacket shadowRequest(uint32_t sessionId, const std::string& user,
                            const std::string& token) {
  return cltoma::registerClientToShadow::build(sessionId, user, token);
}

// Registers with form 8 and returns the id and token that later reclaims and shadow registrations
// need. The default password also works on a cluster without a password list, which accepts any.
Registered registerSession(WireTestClient& client, const std::string& user = "lyr",
                           const std::string& password = "secret") {
  return readAccepted(client.exchange(passwordForm(8, user, password)));
}

TEST(TestClusterTest, AdvertiserAnswersInfoAndListsItsServerFirst) {
  TestCluster::Options options;
  options.shadows = 2;
  TestCluster cluster(options);
  // The advertiser's version is kept apart from the servers' versions, so this must show in the
  // info reply, while shadow2's must show only in its topology entry.
  cluster.setVersion("advertiser", LyrVersion{5, 12, 0});
  cluster.setVersion("shadow2", LyrVersion{5, 11, 0});
  WireTestClient client(cluster.advertiser());

  NetworkPacket info = client.exchange(cltoma::info::build());
  WireReader r = openReply(info.bytes(), 511, "matocl::info");
  EXPECT_EQ(deserializeValue<LyrVersion>(r), (LyrVersion{5, 12, 0}));
  // Only the size of what follows the version is checked here, not its content.
  EXPECT_EQ(r.bytesLeft(), 72u);

  Topology topology = readTopology(
      client.exchange(cltoma::haClusterTopology::build()));
  ASSERT_EQ(topology.servers.size(), 3u);
  EXPECT_EQ(topology.epoch, cluster.epoch());
  // Server 0 is still the master and the advertiser sends that server's view, so the list is in
  // index order and entry i can be compared with server i.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(topology.servers[i].uuid, cluster.serverUuid(i));
    EXPECT_EQ(topology.servers[i].role, i == 0 ? HaNodeRole::kMaster : HaNodeRole::kShadow);
    EXPECT_EQ(topology.servers[i].address, cluster.serverAddress(i));
  }
  EXPECT_EQ(topology.servers[2].version, (LyrVersion{5, 11, 0}));

  // A shadow asked directly lists itself first.
  WireTestClient shadow(cluster.serverAddress(1));
  Topology own = readTopology(shadow.exchange(cltoma::haClusterTopology::build()));
  ASSERT_EQ(own.servers.size(), 3u);
  EXPECT_EQ(own.servers[0].uuid, cluster.serverUuid(1));
  EXPECT_EQ(own.servers[0].role, HaNodeRole::kShadow);
}

TEST(TestClusterTest, NonHaMasterIsTheAdvertisedServer) {
  TestCluster::Options options;
  options.nonHa = true;
  TestCluster cluster(options);
  WireTestClient client(cluster.advertiser());
  NetworkPacket info = client.exchange(cltoma::info::build());
  WireReader r = openReply(info.bytes(), 511, "matocl::info");
  // Versions compare as a whole; below 2.11.0 is what marks the server as one without HA.
  EXPECT_LT(deserializeValue<LyrVersion>(r), (LyrVersion{2, 11, 0}));
  // The registration goes to the advertised address itself, which works only because the same
  // listener is also the master. Any password is accepted, as the options list none.
  Registered registered = readAccepted(client.exchange(passwordForm(0, "lyr", "x")));
  EXPECT_NE(registered.sessionId, 0u);
}

TEST(TestClusterTest, PasswordRegistrationInEveryForm) {
  TestCluster::Options options;
  options.passwords = {{"lyr", "secret"}};
  TestCluster cluster(options);
  for (uint32_t form : {0u, 5u, 8u}) {
    SCOPED_TRACE(form);
    // A fresh connection for each form, so the session looked up below can only come from this
    // registration.
    WireTestClient client(cluster.serverAddress(0));
    Registered registered = readAccepted(client.exchange(passwordForm(form, "lyr", "secret")));
    EXPECT_EQ(registered.masterVersion, kDefaultServerVersion);
    EXPECT_EQ(registered.sessionToken.size(), 32u);
    auto session = cluster.session(registered.sessionId);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->registrationVersion, form);
    EXPECT_EQ(session->mountPoint, "/mnt/lyr");
    // Form 0 has no field for flags, so the session keeps 0; the other two send 3.
    EXPECT_EQ(session->registrationFlags, form == 0 ? 0u : 3u);
    EXPECT_EQ(session->localHostname, form == 8 ? "client-host" : "");

    // The connection already holds a session, and a wrong password on it is still answered with a
    // refusal instead of a close.
    EXPECT_EQ(readRefusal(client.exchange(passwordForm(form, "lyr", "wrong"))),
              LyrStatus::kIncorrectPassword);
  }
}

TEST(TestClusterTest, ReclaimRefreshAndUnregistration) {
  TestCluster cluster;
  Registered registered;
  {
    // The inner scope closes this connection, so the reclaim below depends on the session
    // outliving the connection that made it.
    WireTestClient first(cluster.serverAddress(0));
    registered = registerSession(first);
  }
  WireTestClient client(cluster.serverAddress(0));
  // The wrong token is tried first, to show that a refused reclaim neither harms the session nor
  // adds to its reclaim count, which must be 1 at the end.
  EXPECT_EQ(readRefusal(client.exchange(reclaimRequest(registered.sessionId, "lyr", "bad"))),
            LyrStatus::kBadSessionId);
  EXPECT_EQ(readRefusal(client.exchange(
                reclaimRequest(registered.sessionId, "lyr", registered.sessionToken))),
            LyrStatus::kOk);

  client.send(cltoma::registerClient::buildRefresh(registered.sessionId, 9));
  client.send(cltoma::registerClient::buildUnregister(registered.sessionId));
  // The keep-alive echo shows that the one-way messages have been handled.
  EXPECT_EQ(client.exchange(buildKeepAlive()).header().type, 0u);
  auto session = cluster.session(registered.sessionId);
  ASSERT_TRUE(session);
  // Two reclaims were sent, but only the accepted one counts. The flags are now the 9 from the
  // refresh instead of the 3 from the registration.
  EXPECT_EQ(session->reclaims, 1u);
  EXPECT_EQ(session->refreshes, 1u);
  EXPECT_EQ(session->registrationFlags, 9u);
  // Unregistering clears the mark but leaves the record in place, which is why the lookup above
  // still finds it.
  EXPECT_FALSE(session->registered);
}

TEST(TestClusterTest, RegistrationToShadow) {
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  WireTestClient master(cluster.serverAddress(0));
  Registered registered = registerSession(master);

  WireTestClient shadow(cluster.serverAddress(1));
  // The shadow knows the session without having seen it register, because all servers share one
  // state; so it can tell a wrong token from the right one.
  EXPECT_EQ(readShadowReply(shadow.exchange(shadowRequest(registered.sessionId, "lyr", "x"))),
            LyrStatus::kBadSessionId);
  EXPECT_EQ(readShadowReply(shadow.exchange(
                shadowRequest(registered.sessionId, "lyr", registered.sessionToken))),
            LyrStatus::kOk);
  // The session records the index of each shadow it has registered with, so server 1 appears here.
  EXPECT_EQ(cluster.session(registered.sessionId)->shadows, std::vector<int>{1});
  // The master is no shadow; a shadow registers no new sessions.
  EXPECT_EQ(readShadowReply(master.exchange(
                shadowRequest(registered.sessionId, "lyr", registered.sessionToken))),
            LyrStatus::kNotShadowMaster);
  NetworkPacket error = shadow.exchange(passwordForm(8, "lyr", "x"));
  WireReader r = openReply(error.bytes(), 4012, "matoan::error", 1);
  // Skips the message id in front of the status. A registration carries none, so there is no value
  // to compare; EachFaultKind checks the field with a request that has one.
  r.u32();
  EXPECT_EQ(deserializeStatus(r), LyrStatus::kNotMaster);
}

TEST(TestClusterTest, ChunkSizeBitsAndChunkserverList) {
  TestCluster::Options options;
  options.chunkSizeBits = 20;
  TestCluster cluster(options);
  ListedChunkserver entry;
  entry.version = LyrVersion{5, 13, 1};
  entry.address = NetworkAddress(0x7F000001, 9422);
  entry.label = "_";
  // The list is answered as set here. The cluster itself was started with no chunk servers, so the
  // entry needs no server behind it.
  cluster.setChunkservers({entry});
  WireTestClient client(cluster.serverAddress(0));
  // 20 is a size chunk servers can work with; 0 and 255 are not, and the master must report them
  // unchanged all the same.
  for (int bits : {20, 0, 255}) {
    SCOPED_TRACE(bits);
    cluster.setChunkSizeBits(static_cast<uint8_t>(bits));
    NetworkPacket reply = client.exchange(cltoma::chunkSizeBits::build());
    EXPECT_EQ(matocl::chunkSizeBits::deserialize(reply.bytes()), bits);
  }
  NetworkPacket list = client.exchange(cltoma::listChunkservers::build());
  EXPECT_EQ(matocl::listChunkservers::deserialize(list.bytes()),
            std::vector<ListedChunkserver>{entry});
}

TEST(TestClusterTest, TlsAroundRegistrationPushesBandwidthConfiguration) {
  TestCluster::Options options;
  options.tls = true;
  options.shadows = 1;
  TestCluster cluster(options);
  // No session exists yet, so nothing is pushed now. The configuration is stored and has to arrive
  // after the registration below.
  cluster.setBandwidthLimits(1, {"ssd"});
  WireTestClient client(cluster.serverAddress(0));
  client.startTls(TestPki::shared().caFile());
  Registered registered = registerSession(client);
  // Received before TLS is ended, so the push must come through the encrypted stream, right behind
  // the reply to the registration.
  NetworkPacket iolimits = client.receive();
  WireReader r = openReply(iolimits.bytes(), 1528, "matocl::iolimitsConfig", 1);
  EXPECT_EQ(r.u64(), 1u);
  EXPECT_EQ(deserializeValue<std::vector<std::string>>(r), std::vector<std::string>{"ssd"});
  r.expectEnd();
  client.endTls();
  // Plain text again.
  EXPECT_EQ(client.exchange(cltoma::chunkSizeBits::build()).header().type, 4006u);

  // A reclaim inside TLS is followed by the configuration too; a shadow registration is not.
  WireTestClient again(cluster.serverAddress(0));
  again.startTls(TestPki::shared().caFile());
  EXPECT_EQ(readRefusal(again.exchange(
                reclaimRequest(registered.sessionId, "lyr", registered.sessionToken))),
            LyrStatus::kOk);
  EXPECT_EQ(again.receive().header().type, 1528u);
  again.endTls();

  WireTestClient shadow(cluster.serverAddress(1));
  shadow.startTls(TestPki::shared().caFile());
  EXPECT_EQ(readShadowReply(shadow.exchange(
                shadowRequest(registered.sessionId, "lyr", registered.sessionToken))),
            LyrStatus::kOk);
  shadow.endTls();
  // Packets arrive in order, so a keep-alive answer as the next one proves that no configuration
  // was pushed to the shadow's connection.
  EXPECT_EQ(shadow.exchange(buildKeepAlive()).header().type, 0u);
}

TEST(TestClusterTest, StartOfTlsIsRefusedWhenTlsIsOff) {
  TestCluster cluster;
  WireTestClient client(cluster.serverAddress(0));
  client.send(cltoma::startTls::build());
  // There is no refusal message to read: the server answers by closing the connection.
  EXPECT_TRUE(client.waitForClose());
}

TEST(TestClusterTest, ScriptedReplyCarriesTheRequestsMessageId) {
  TestCluster cluster;
  WireTestClient client(cluster.serverAddress(0));
  // A request type that no handler serves yet.
  cluster.script(1234, {0, 0, 4, 0xD3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 1);
  NetworkPacket reply = client.exchange(buildVersionedPacket(1234, 0, uint32_t{77}));
  MessageIdAndStatus status = deserializeStatusReply(reply.bytes());
  EXPECT_EQ(status.messageId, 77u);
  EXPECT_EQ(status.status, LyrStatus::kDirectoryNotEmpty);
  // Used up: the next request meets the table, which has no handler for it.
  reply = client.exchange(buildVersionedPacket(1234, 0, uint32_t{78}));
  EXPECT_EQ(reply.header().type, 4012u);
}

TEST(TestClusterTest, EachFaultKind) {
  TestCluster cluster;
  // Each rule is used once and so is spent before the next one is added. Type 1234 has no handler,
  // so a request that gets past its fault is answered by the table with type 4012, which the
  // checks below use as the sign that it went through.
  auto addFault = [&](FaultKind kind, LyrStatus status = LyrStatus::kIoError) {
    FaultRule rule;
    rule.type = 1234;
    rule.kind = kind;
    rule.status = status;
    rule.uses = 1;
    rule.delay = std::chrono::milliseconds(1);
    return cluster.faults().add(rule);
  };
  auto request = [](uint32_t id) { return buildVersionedPacket(1234, 0, id); };
  WireTestClient client(cluster.serverAddress(0));

  addFault(FaultKind::kError, LyrStatus::kNotShadowMaster);
  // An error fault answers with the general error packet, which repeats the request's message id.
  // The status fault below answers with the request's own reply type instead, 1234 + 1.
  NetworkPacket error = client.exchange(request(1));
  WireReader r = openReply(error.bytes(), 4012, "matoan::error", 1);
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(deserializeStatus(r), LyrStatus::kNotShadowMaster);

  addFault(FaultKind::kStatusReply, LyrStatus::kNoSuchFileOrDirectory);
  NetworkPacket status = client.exchange(request(2));
  EXPECT_EQ(status.header().type, 1235u);
  EXPECT_EQ(deserializeStatusReply(status.bytes()).status, LyrStatus::kNoSuchFileOrDirectory);

  addFault(FaultKind::kMalformed);
  NetworkPacket malformed = client.exchange(request(3));
  // The header is still right and names the expected reply type; only the body fails to parse.
  // This tests a client's decoding, not its matching of types.
  EXPECT_EQ(malformed.header().type, 1235u);
  EXPECT_THROW(deserializeStatusReply(malformed.bytes()), IncorrectDeserializationException);

  addFault(FaultKind::kDelay);
  EXPECT_EQ(client.exchange(request(4)).header().type, 4012u);  // answered, by the table

  // Silence swallows the request: the keep-alive sent after it is the first thing answered.
  addFault(FaultKind::kSilence);
  client.send(request(5));
  EXPECT_EQ(client.exchange(buildKeepAlive()).header().type, 0u);

  // A stall holds the connection until the rule goes.
  uint64_t stall = addFault(FaultKind::kStall);
  client.send(request(6));
  client.send(buildKeepAlive());
  // The stalled request reaches the log; the keep-alive behind it is not read.
  ASSERT_TRUE(cluster.packets().waitUntil([](const std::vector<LoggedPacket>& log) {
    return !log.empty() && log.back().messageId == 6u;
  }));
  cluster.faults().remove(stall);
  // Once released, the stalled request is answered by the table as usual, and only then is the
  // keep-alive behind it read.
  EXPECT_EQ(client.receive().header().type, 4012u);
  EXPECT_EQ(client.receive().header().type, 0u);

  // Built by hand because it aims at the registration's type, 4400, and not at the 1234 that
  // addFault uses.
  FaultRule refuse;
  refuse.type = 4400;
  refuse.kind = FaultKind::kRefuse;
  refuse.status = LyrStatus::kTemporarilyNotPossible;
  refuse.uses = 1;
  cluster.faults().add(refuse);
  EXPECT_EQ(readRefusal(client.exchange(passwordForm(8, "lyr", "x"))),
            LyrStatus::kTemporarilyNotPossible);
  // The refusal had one use, so the same connection can register now.
  registerSession(client);

  // Has to be the last kind tried, as it closes the connection all the others share.
  addFault(FaultKind::kDrop);
  client.send(request(7));
  EXPECT_TRUE(client.waitForClose());
}

// Requests that arrive together are answered together, in order; a fault that holds up or
// drops one of them leaves the replies answered before it on their way.
TEST(TestClusterTest, PipelinedRequestsAreAnsweredInOrder) {
  TestCluster cluster;
  // Five scripted answers, then the drop.
  cluster.script(1234, {0, 0, 4, 0xD3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5);
  // Added after the script, so it takes over only when the five scripted answers are used up.
  // Requests 1 to 5 get a reply, request 6 meets the drop and request 7 is not answered.
  FaultRule drop;
  drop.type = 1234;
  drop.kind = FaultKind::kDrop;
  cluster.faults().add(drop);
  auto request = [](uint32_t id) { return buildVersionedPacket(1234, 0, id); };
  WireTestClient client(cluster.serverAddress(0));

  // The keep-alive in the middle has another type and uses up none of the script's answers: three
  // are spent here, which leaves two for requests 4 and 5.
  client.sendTogether({request(1), request(2), buildKeepAlive(), request(3)});
  for (uint32_t id : {1u, 2u}) {
    EXPECT_EQ(deserializeStatusReply(client.receive().bytes()).messageId, id);
  }
  EXPECT_EQ(client.receive().header().type, 0u);
  EXPECT_EQ(deserializeStatusReply(client.receive().bytes()).messageId, 3u);

  client.sendTogether({request(4), request(5), request(6), request(7)});
  for (uint32_t id : {4u, 5u}) {
    EXPECT_EQ(deserializeStatusReply(client.receive().bytes()).messageId, id);
  }
  // Requests 4 to 7 arrive in one go, so the drop at 6 must not take along the two replies that
  // were already due.
  EXPECT_TRUE(client.waitForClose());
}

TEST(TestClusterTest, FaultsAreScopedByComponent) {
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  FaultRule rule;
  rule.component = "shadow1";
  // Type 0 is the keep-alive. Both servers get the same packet, and only the component name in the
  // rule separates them.
  rule.type = 0;
  rule.kind = FaultKind::kDrop;
  cluster.faults().add(rule);
  WireTestClient master(cluster.serverAddress(0));
  WireTestClient shadow(cluster.serverAddress(1));
  EXPECT_EQ(master.exchange(buildKeepAlive()).header().type, 0u);
  shadow.send(buildKeepAlive());
  EXPECT_TRUE(shadow.waitForClose());
}

TEST(TestClusterTest, PromotionPushesDemotionAndTopology) {
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  WireTestClient master(cluster.serverAddress(0));
  Registered registered = registerSession(master);
  WireTestClient shadow(cluster.serverAddress(1));
  ASSERT_EQ(readShadowReply(shadow.exchange(
                shadowRequest(registered.sessionId, "lyr", registered.sessionToken))),
            LyrStatus::kOk);
  uint64_t before = cluster.epoch();

  cluster.promoteShadow(1);
  // The order is part of what is tested: the old master's client is told of the demotion first and
  // gets the new topology after it.
  EXPECT_EQ(master.receive().header().type, 4013u);
  Topology fromOld = readTopology(master.receive());
  EXPECT_EQ(fromOld.epoch, before + 1);
  // Each server lists itself first, so entry 0 is the old master in this packet and the new master
  // in the one from the shadow.
  EXPECT_EQ(fromOld.servers[0].role, HaNodeRole::kShadow);
  Topology fromNew = readTopology(shadow.receive());
  EXPECT_EQ(fromNew.servers[0].uuid, cluster.serverUuid(1));
  EXPECT_EQ(fromNew.servers[0].role, HaNodeRole::kMaster);

  // The acknowledgement has no reply of its own. The keep-alive behind it is answered only after
  // it has been handled, so the counter can be read without a wait.
  master.send(cltoma::markNotMaster::build());
  EXPECT_EQ(master.exchange(buildKeepAlive()).header().type, 0u);
  EXPECT_EQ(cluster.markNotMasterAcks(), 1u);
  // The old master now answers like a shadow.
  NetworkPacket error = master.exchange(cltoma::chunkSizeBits::build());
  WireReader r = openReply(error.bytes(), 4012, "matoan::error", 1);
  r.u32();
  EXPECT_EQ(deserializeStatus(r), LyrStatus::kNotMaster);

  // An explicit, outdated epoch is sent as given and the cluster's epoch stays.
  cluster.pushTopology(before);
  EXPECT_EQ(readTopology(shadow.receive()).epoch, before);
  EXPECT_EQ(cluster.epoch(), before + 1);
}

TEST(TestClusterTest, PushReachesTheSessionsConnection) {
  TestCluster cluster;
  WireTestClient client(cluster.serverAddress(0));
  Registered registered = registerSession(client);
  // Built by hand, with no flags and no groups. The cluster passes the packet on as it is, so the
  // frame can be compared byte for byte.
  NetworkPacket pushed = buildVersionedPacket(1528, 1, uint64_t{0}, std::vector<std::string>{});
  EXPECT_EQ(cluster.push(registered.sessionId, pushed), 1u);
  EXPECT_EQ(client.receive().frame(), pushed.frame());
  // Only one session exists, so the next id belongs to nobody, and push must throw instead of
  // returning 0.
  EXPECT_THROW(cluster.push(registered.sessionId + 1, pushed), std::invalid_argument);
}

TEST(TestClusterTest, RestartKeepsOrDropsSessions) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    // Each round gets its own cluster, so the session kept in the first cannot affect the second.
    TestCluster cluster;
    WireTestClient client(cluster.serverAddress(0));
    Registered registered = registerSession(client);
    cluster.restartMaster(keep);
    EXPECT_TRUE(client.waitForClose());
    WireTestClient again(cluster.serverAddress(0));
    // When sessions are dropped they are gone before the connections close, so this reclaim cannot
    // slip in ahead of their removal.
    EXPECT_EQ(readRefusal(again.exchange(
                  reclaimRequest(registered.sessionId, "lyr", registered.sessionToken))),
              keep ? LyrStatus::kOk : LyrStatus::kBadSessionId);
  }
}

TEST(TestClusterTest, PacketLogPerSession) {
  TestCluster cluster;
  WireTestClient client(cluster.serverAddress(0));
  // Sent before the connection has a session. It must still be found under the session registered
  // on that connection later, as the first of its three packets.
  client.exchange(cltoma::info::build());
  Registered registered = registerSession(client);
  client.exchange(cltoma::chunkSizeBits::build());
  std::vector<LoggedPacket> log = cluster.packets().forSession(registered.sessionId);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].type, 510u);
  EXPECT_EQ(log[1].type, 4400u);
  // For a registration the version is the number of the form, here 8. It has no message id, which
  // the next check shows.
  EXPECT_EQ(log[1].version, 8u);
  EXPECT_FALSE(log[1].messageId);
  EXPECT_EQ(log[2].type, 4005u);
  EXPECT_EQ(log[2].component, "master");
  EXPECT_EQ(log[2].bytes, cltoma::chunkSizeBits::build().frame());
}

TEST(TestClusterTest, ManySessionsAtOnce) {
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  constexpr int kClients = 16;
  // Sized in advance, so each thread writes its own element and no lock or reallocation is
  // involved.
  std::vector<uint32_t> ids(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      WireTestClient master(cluster.serverAddress(0));
      Registered registered = registerSession(master, "user" + std::to_string(i));
      WireTestClient shadow(cluster.serverAddress(1));
      EXPECT_EQ(readShadowReply(shadow.exchange(shadowRequest(
                    registered.sessionId, "user" + std::to_string(i), registered.sessionToken))),
                LyrStatus::kOk);
      ids[i] = registered.sessionId;
    });
  }
  for (auto& thread : threads) thread.join();
  // std::unique finds only neighbouring duplicates, so the ids are sorted first. An unchanged end
  // then means that no two clients got the same id.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // The connections were closed when the threads finished, so this also relies on sessions
  // outliving them.
  EXPECT_EQ(cluster.sessions().size(), static_cast<size_t>(kClients));
  // One registration with the master and one with the shadow: the log gathers a session's packets
  // from both servers, and none from the clients that ran beside it.
  for (uint32_t id : ids) EXPECT_EQ(cluster.packets().forSession(id).size(), 2u);
}

}  // namespace
}  // namespace lyr::test
