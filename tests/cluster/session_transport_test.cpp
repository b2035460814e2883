// The session exchanges as the client makes them, with its own transport (src/net: APR
// sockets, packet reader and writer, TLS socket, GSSAPI client) and message codecs.
#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "net/apr_socket.h"
#include "net/encrypted_socket.h"
#include "net/gss_client.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"
#include "protocol/session_messages.h"
#include "tests/cluster/test_cluster.h"
#include "tests/support/apr_init.h"
#include "tests/support/kdc_fixture.h"
#include "tests/support/test_pki.h"

namespace lyr::test {
namespace {

// Twenty seconds, in microseconds.
constexpr uint64_t kTimeoutUs = 20'000'000;
const cltoma::registerClient::Mount kMount{"/mnt/lyr", "/"};

// Sends one request and takes the next packet as its reply, without matching ids. Each packet gets
// a reader of its own, so this and receive() can be mixed on one socket, plain or TLS.
NetworkPacket exchange(Socket& socket, NetworkPacket request) {
  PacketWriter(socket).sendPacket(std::move(request), kTimeoutUs);
  PacketReader reader(socket, false);
  return reader.receivePacket(kTimeoutUs);
}

NetworkPacket receive(Socket& socket) {
  PacketReader reader(socket, false);
  return reader.receivePacket(kTimeoutUs);
}

class SessionTransportTest : public ::testing::Test {
 protected:
  // APR has to be initialised before the first AprSocket is made.
  void SetUp() override { ensureAprInitialized(); }

  static std::unique_ptr<AprSocket> connect(const NetworkAddress& address) {
    auto socket = std::make_unique<AprSocket>();
    socket->connect(address, kTimeoutUs);
    return socket;
  }
};

TEST_F(SessionTransportTest, FirstSessionAsTheClientMakesIt) {
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);

  // The client knows only the advertiser at first and learns the addresses of the master and the
  // shadow from its topology.
  auto advertiser = connect(cluster.advertiser());
  EXPECT_EQ(matocl::info::deserialize(exchange(*advertiser, cltoma::info::build()).bytes()),
            kDefaultServerVersion);
  auto topology = matoan::haClusterTopology::deserialize(
      exchange(*advertiser, cltoma::haClusterTopology::build()).bytes());
  // One master and one shadow. This is an assertion because both entries are indexed below.
  ASSERT_EQ(topology.servers.size(), 2u);
  const HaClusterServer& listedMaster = topology.servers[0];
  EXPECT_EQ(listedMaster.role, HaNodeRole::kMaster);

  auto master = connect(listedMaster.address);
  auto own = matoan::haClusterTopology::deserialize(
      exchange(*master, cltoma::haClusterTopology::build()).bytes());
  // Equal ids show that the listed address really leads to the server the advertiser named as
  // master.
  EXPECT_EQ(own.servers[0].uuid, listedMaster.uuid);
  EXPECT_EQ(matocl::chunkSizeBits::deserialize(
                exchange(*master, cltoma::chunkSizeBits::build()).bytes()),
            kDefaultChunkSizeBits);
  // The test starts no chunk servers and sets no list, so the answer is empty.
  EXPECT_TRUE(matocl::listChunkservers::deserialize(
                  exchange(*master, cltoma::listChunkservers::build()).bytes())
                  .empty());
  // The options name no passwords, so any password is accepted here.
  auto reply = matocl::registerClient::deserializeAfterPassword(
      exchange(*master, cltoma::registerClient::buildPasswordWithHostname("lyr", "pw", kMount, 0,
                                                                           "host"))
          .bytes());
  ASSERT_TRUE(std::holds_alternative<matocl::registerClient::Session>(reply));
  auto session = std::get<matocl::registerClient::Session>(reply);

  // The shadow accepts the id and token that the master issued, because the simulated servers
  // share one session table.
  auto shadow = connect(topology.servers[1].address);
  EXPECT_EQ(matocl::registerClientToShadow::deserialize(
                exchange(*shadow, cltoma::registerClientToShadow::build(session.sessionId, "lyr",
                                                                       session.sessionToken))
                    .bytes()),
            LyrStatus::kOk);
  // Keep-alives are echoed on every connection.
  for (Socket* socket : {static_cast<Socket*>(advertiser.get()), static_cast<Socket*>(master.get()),
                         static_cast<Socket*>(shadow.get())}) {
    // Whole frames are compared, so the echo must match the request byte for byte.
    EXPECT_EQ(exchange(*socket, buildKeepAlive()).frame(), buildKeepAlive().frame());
  }
}

TEST_F(SessionTransportTest, TlsAroundRegistrationWithTheClientsTlsSocket) {
  TestCluster::Options options;
  options.tls = true;
  options.passwords = {{"lyr", "pw"}};
  TestCluster cluster(options);
  auto plain = connect(cluster.serverAddress(0));
  // Sent without waiting for an answer: the server returns no packet, and the next bytes on the
  // connection belong to the TLS handshake.
  PacketWriter(*plain).sendPacket(cltoma::startTls::build(), kTimeoutUs);
  {
    // The TLS socket works on top of the plain one, and the inner scope ends it before plain text
    // is used again.
    EncryptedSocket tls(*plain, TestPki::shared().caFile(), false, kTimeoutUs, {"127.0.0.1"});
    auto reply = matocl::registerClient::deserializeAfterPassword(
        exchange(tls, cltoma::registerClient::buildPasswordWithHostname("lyr", "pw", kMount, 0,
                                                                         "host"))
            .bytes());
    EXPECT_TRUE(std::holds_alternative<matocl::registerClient::Session>(reply));
    // The bandwidth configuration follows a registration inside TLS even though this cluster has
    // no limits. It is read here so that it is not still waiting when TLS ends.
    EXPECT_EQ(receive(tls).header().type, 1528u);
    PacketWriter(tls).sendPacket(cltoma::endTls::build(), kTimeoutUs);
    // After the end request the server goes back to plain text, so a close_notify written when the
    // socket is destroyed would reach it as stray bytes ahead of the next packet.
    tls.disableCloseNotify();
  }
  // Plain text again on the same connection.
  EXPECT_EQ(matocl::chunkSizeBits::deserialize(
                exchange(*plain, cltoma::chunkSizeBits::build()).bytes()),
            kDefaultChunkSizeBits);
}

TEST_F(SessionTransportTest, RefusalsReachTheClientsReaders) {
  TestCluster::Options options;
  options.passwords = {{"lyr", "pw"}};
  TestCluster cluster(options);
  auto master = connect(cluster.serverAddress(0));
  // A refused registration leaves the connection open, and the exchanges below go on using it.
  auto refused = matocl::registerClient::deserializeAfterPassword(
      exchange(*master, cltoma::registerClient::buildPassword("lyr", "wrong", kMount)).bytes());
  ASSERT_TRUE(std::holds_alternative<matocl::registerClient::Refusal>(refused));
  EXPECT_EQ(std::get<matocl::registerClient::Refusal>(refused).status,
            LyrStatus::kIncorrectPassword);

  FaultRule rule;
  rule.type = cltoma::chunkSizeBits::kType;
  rule.kind = FaultKind::kError;
  rule.status = LyrStatus::kTemporarilyNotPossible;
  // The single use is spent on the next chunk size request, so this fault does not get in the way
  // of the malformed one added later.
  rule.uses = 1;
  cluster.faults().add(rule);
  auto error = matoan::error::deserialize(
      exchange(*master, cltoma::chunkSizeBits::build()).bytes());
  EXPECT_EQ(error.status, LyrStatus::kTemporarilyNotPossible);
  EXPECT_EQ(errorReplyText(error), "Operation temporarily not possible");

  // Only the kind changes; the rule still aims at one chunk size request.
  rule.kind = FaultKind::kMalformed;
  cluster.faults().add(rule);
  // Kept outside the expectation on purpose: the packet must still arrive whole through the
  // client's reader, and only decoding its content may throw.
  NetworkPacket malformed = exchange(*master, cltoma::chunkSizeBits::build());
  EXPECT_THROW(matocl::chunkSizeBits::deserialize(malformed.bytes()),
               IncorrectDeserializationException);
}

class KerberosSessionTest : public SessionTransportTest {
 protected:
  void SetUp() override {
    // The base class prepares APR, which the sockets of these tests need as well.
    SessionTransportTest::SetUp();
    kdc_ = std::make_unique<KdcFixture>();
    kdc_->useRealm();
    // The user needs a ticket before a test can ask the GSSAPI client for a token.
    kdc_->kinitUser();
  }
  std::unique_ptr<KdcFixture> kdc_;
};

TEST_F(KerberosSessionTest, TwoTokenRegistrationCompletesTheClientsContext) {
  TestCluster::Options options;
  options.kerberos = true;
  options.keytab = kdc_->serviceKeytab();
  TestCluster cluster(options);
  auto master = connect(cluster.serverAddress(0));
  // The client names the service host whose key is in the keytab given to the cluster; with
  // another name the token would not fit that key.
  UnixGssClient client(std::string(KdcFixture::kServiceHost));
  auto reply = matocl::registerClient::deserializeAfterKerberos(
      exchange(*master, cltoma::registerClient::buildKerberosWithHostname(kMount, 1, "host",
                                                                          client.start()))
          .bytes());
  ASSERT_TRUE(std::holds_alternative<matocl::registerClient::Session>(reply));
  auto session = std::get<matocl::registerClient::Session>(reply);
  // The first token came from start() and went out in the request. The second comes back in the
  // session reply, and completing the context with it shows that the server's answer is valid to a
  // real GSSAPI client.
  EXPECT_NO_THROW(client.complete(session.kerberosServerToken));
  auto registered = cluster.session(session.sessionId);
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->kerberos);
  // The request gave no user name, so the full principal, user@REALM, can only have come from the
  // accepted token.
  EXPECT_EQ(registered->user, std::string(KdcFixture::kUser) + "@" + KdcFixture::kRealm);
  // The server records the number of the request form as the version, and the form with a hostname
  // is 9.
  EXPECT_EQ(registered->registrationVersion, 9u);
}

// Both cases must end with the same status, though one fails on the cluster's setting and the
// other on the token.
TEST_F(KerberosSessionTest, BadTokensAndDisabledKerberosAreRefused) {
  struct Case {
    const char* name;
    bool kerberos;
    bool garbage;
  };
  for (const Case& c : {Case{"disabled", false, false}, Case{"garbage token", true, true}}) {
    SCOPED_TRACE(c.name);
    TestCluster::Options options;
    options.kerberos = c.kerberos;
    options.keytab = kdc_->serviceKeytab();
    TestCluster cluster(options);
    auto master = connect(cluster.serverAddress(0));
    UnixGssClient client(std::string(KdcFixture::kServiceHost));
    // With Kerberos disabled a genuine token is sent, so the refusal can only come from the
    // setting. With it enabled three arbitrary bytes are sent, so the refusal comes from the token
    // check.
    std::vector<uint8_t> token = c.garbage ? std::vector<uint8_t>{1, 2, 3} : client.start();
    auto reply = matocl::registerClient::deserializeAfterKerberos(
        exchange(*master, cltoma::registerClient::buildKerberos(kMount, token)).bytes());
    ASSERT_TRUE(std::holds_alternative<matocl::registerClient::Refusal>(reply));
    EXPECT_EQ(std::get<matocl::registerClient::Refusal>(reply).status,
              LyrStatus::kExternalAuthenticationError);
    // Both refusals happen before a session is made, so none may be left behind.
    EXPECT_TRUE(cluster.sessions().empty());
  }
}

}  // namespace
}  // namespace lyr::test
