// Session life against the local test cluster: first session, registration forms, shadows,
// reclaim, new sessions after a lost one, unmount, unregistration.
#include <gtest/gtest.h>

#include <future>

#include "master/master_connection.h"
#include "master/retry_with_backoff.h"
#include "tests/master/master_test_client.h"
#include "tests/support/kdc_fixture.h"
#include "tests/support/test_pki.h"

namespace lyr::test {
namespace {

// Follows a metadata session from its first registration to its end, comparing the client's view
// (session id, master uuid, unmount count) with the sessions the cluster has recorded. A test sets
// up the cluster, calls configureFor() and only then creates the client; fault rules or a master
// restart after initialize() force the later paths. restartMaster(true) leaves the session to be
// reclaimed, while restartMaster(false) makes the master refuse it, which leads to a new
// registration or, if that is refused too, to an unmount. That recovery runs in the background, so
// tests wait for a log line or a changed id.
constexpr uint32_t kIolimitsConfigType = 1528;


// Empty both for no session and for more than one, so ASSERT_TRUE on the result also proves there
// was no second registration. The result is a copy: later changes must be read again with
// cluster.session(id).
std::optional<ClientSession> onlySession(const TestCluster& cluster) {
  auto sessions = cluster.sessions();
  if (sessions.size() != 1) {
    return std::nullopt;
  }
  return sessions.front();
}

TEST(MasterSessionTest, FirstSessionThroughTheAdvertiserRegistersWithMasterAndShadows) {
  CapturedLog log;
  TestCluster::Options options;
  options.shadows = 2;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();

  auto session = onlySession(cluster);
  ASSERT_TRUE(session);
  EXPECT_EQ(client->getSessionId(), session->id);
  EXPECT_EQ(client->getMasterUuid(), cluster.serverUuid(0));
  EXPECT_EQ(client->getMasterVersion(), (LyrVersion{5, 13, 1}));
  EXPECT_EQ(session->registrationVersion, 8u);
  EXPECT_EQ(session->mountPoint, "/mnt/lyr");
  EXPECT_EQ(session->localHostname, "client-host");
  // Shadows may register after initialize() has returned, so this waits, and it asks the cluster
  // afresh because the copy above does not change.
  ASSERT_TRUE(eventually([&] { return cluster.session(session->id)->shadows.size() == 2; }));
  EXPECT_TRUE(log.contains("Received current LYR cluster topology: epoch "));
  EXPECT_TRUE(log.contains("Registering with a password without TLS"));
  // Closed before the log is checked for errors, so that the shutdown is covered as well.
  client.close();
  EXPECT_TRUE(log.contains("Metadata session closed gracefully"));
  // The unregistration is one-way: the master takes it after the client has gone.
  EXPECT_TRUE(eventually([&] { return !cluster.session(session->id)->registered; }));
  EXPECT_TRUE(log.errors().empty());
  // The password never reaches the log.
  EXPECT_EQ(log.count("secret"), 0u);
}

// The plain-text warning is about a password: a volume mounted without one hears nothing.
TEST(MasterSessionTest, NoPlainTextWarningWithoutAPassword) {
  CapturedLog log;
  TestCluster cluster;
  configureFor(cluster, [](Configuration& c) { c.password.clear(); });
  MasterTestClient client;
  client->initialize();
  EXPECT_TRUE(onlySession(cluster));
  client.close();
  EXPECT_FALSE(log.contains("Registering with a password without TLS"));
  // Stricter than the line above: no warning of any kind may appear, and the whole log is printed
  // if one does.
  EXPECT_EQ(log.count("[WARNING]"), 0u) << log.text();
}

TEST(MasterSessionTest, RegistrationFormFollowsTheMastersVersion) {
  struct Case {
    LyrVersion version;
    uint32_t form;
  } cases[] = {{{2, 14, 0}, 0}, {{2, 14, 1}, 5}, {{5, 12, 9}, 5}, {{5, 13, 0}, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.toString());
    TestCluster cluster;
    // Must be set before the client connects, as the form is chosen during registration.
    cluster.setVersion("master", c.version);
    configureFor(cluster);
    MasterTestClient client;
    client->initialize();
    auto session = onlySession(cluster);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->registrationVersion, c.form);
    // The master's own version counts, not the advertiser's.
    EXPECT_EQ(client->getMasterVersion(), c.version);
  }
}

TEST(MasterSessionTest, NonHaMasterCarriesTheSessionWithoutTopology) {
  TestCluster::Options options;
  options.nonHa = true;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  // Such a master has no uuid of its own to report, so the client uses a fixed one in its place.
  EXPECT_EQ(client->getMasterUuid(), kNonHaMasterUuid);
  EXPECT_LT(client->getMasterVersion(), kFirstHaMasterVersion);
  auto session = onlySession(cluster);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->registrationVersion, 0u);
  // Looks through the packets of all servers, so a 4008 sent at any time since the start would be
  // found.
  for (const LoggedPacket& packet : cluster.packets().all()) {
    EXPECT_NE(packet.type, 4008u);
  }
}

TEST(MasterSessionTest, TlsWrapsTheRegistrationAndHandsOverTheBandwidthConfiguration) {
  CapturedLog log;
  // Runs once with the CA given as a file and once as a directory; exactly one of the two settings
  // is filled in each round.
  for (bool fromDirectory : {false, true}) {
    SCOPED_TRACE(fromDirectory);
    TestCluster::Options options;
    options.tls = true;
    options.shadows = 1;
    TestCluster cluster(options);
    configureFor(cluster, [&](Configuration& c) {
      c.tls = true;
      (fromDirectory ? c.tlsCaDir : c.tlsCaFile) =
          fromDirectory ? TestPki::shared().caDir() : TestPki::shared().caFile();
    });
    MasterTestClient client;
    std::atomic<int> iolimits{0};
    // Has to be installed before initialize(): the configuration arrives during a TLS
    // registration, and without a handler the client aborts, as the death test below shows.
    client->setPacketHandler(kIolimitsConfigType,
                             [&](const NetworkPacket&, const std::string&) { ++iolimits; });
    client->initialize();
    auto session = onlySession(cluster);
    ASSERT_TRUE(session);
    // Checked without waiting, because the packet must have been handled by the time initialize()
    // returns.
    EXPECT_EQ(iolimits.load(), 1);
    ASSERT_TRUE(eventually([&] { return cluster.session(session->id)->shadows.size() == 1; }));
    // Requests after the end of TLS travel in plain text on the same connection.
    NetworkPacket request = buildVersionedPacket(1234, 0, kMessageIdPlaceholder);
    // Nothing is scripted for type 1234, so the server replies with an error. LyrError is how the
    // client passes on such a reply, which shows the request arrived and was answered.
    EXPECT_THROW(client->sendAndReceive(request, 1235), LyrError);
  }
  EXPECT_FALSE(log.contains("without TLS"));
}

TEST(MasterSessionTest, TlsRefusesAnUntrustedServer) {
  TestCluster::Options options;
  options.tls = true;
  // This certificate is not vouched for by the CA file the client is given below, so the handshake
  // has to fail.
  options.tlsCertFile = TestPki::shared().otherServerCertFile();
  options.tlsKeyFile = TestPki::shared().otherServerKeyFile();
  TestCluster cluster(options);
  configureFor(cluster, [](Configuration& c) {
    c.tls = true;
    c.tlsCaFile = TestPki::shared().caFile();
  });
  MasterTestClient client;
  // Does nothing, but rules out a missing handler as the reason for the failure.
  client->setPacketHandler(kIolimitsConfigType, [](const NetworkPacket&, const std::string&) {});
  try {
    client->initialize();
    FAIL() << "registered with an untrusted server";
  } catch (const MasterConnectionException& e) {
    EXPECT_NE(e.message().find("exception while establishing session with the master server"),
              std::string::npos)
        << e.message();
  }
  // The refusal must come before the registration is sent, so the master never learns of a
  // session.
  EXPECT_TRUE(cluster.sessions().empty());
}

TEST(MasterSessionDeathTest, TlsRegistrationWithoutABandwidthHandlerAborts) {
  // In this style the child process runs the test binary again instead of going on from a bare
  // fork, which matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestPki::shareWithChildren();
  // The last argument is a regular expression matched against the child's error output, hence the
  // escaped brackets.
  EXPECT_DEATH(
      {
        TestCluster::Options options;
        options.tls = true;
        TestCluster cluster(options);
        configureFor(cluster, [](Configuration& c) {
          c.tls = true;
          c.tlsCaFile = TestPki::shared().caFile();
        });
        MasterTestClient client;
        client->initialize();
      },
      "assertion failed: processSpecialPacket\\(iolimits\\)");
}

TEST(MasterSessionTest, KerberosRegistrationAgainstTheKdc) {
  KdcFixture kdc;
  // The realm settings must be in place before kinitUser() asks the KDC for a ticket, and the
  // ticket must exist before the client registers.
  kdc.useRealm();
  kdc.kinitUser();
  TestCluster::Options options;
  options.kerberos = true;
  options.keytab = kdc.serviceKeytab();
  TestCluster cluster(options);
  configureFor(cluster, [](Configuration& c) {
    c.kerberos = true;
    // The client requests a service ticket for this host name, so it has to be the one in the
    // cluster's keytab.
    c.masterNetbiosName = KdcFixture::kServiceHost;
  });
  MasterTestClient client;
  client->initialize();
  auto session = onlySession(cluster);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->kerberos);
  // Kerberos has a form of its own; a password registration with the default master uses 8.
  EXPECT_EQ(session->registrationVersion, 9u);
  EXPECT_EQ(client->getSessionId(), session->id);
}

TEST(MasterSessionTest, WrongPasswordFailsAtOnce) {
  TestCluster::Options options;
  options.passwords = {{"lyr", "right"}};
  TestCluster cluster(options);
  configureFor(cluster, [](Configuration& c) {
    c.password = "wrong";
    // Leaves plenty of time for retries, so an early failure cannot be put down to the time limit.
    c.masterConnectTimeout = std::chrono::seconds(30);
  });
  MasterTestClient client;
  try {
    client->initialize();
    FAIL() << "registered with a wrong password";
  } catch (const AllRetriesFailedException& e) {
    FAIL() << "a refused password is not retried: " << e.message();
  } catch (const MasterConnectionException& e) {
    EXPECT_NE(e.message().find("error while establishing session with the master server: "),
              std::string::npos)
        << e.message();
    EXPECT_NE(e.message().find(statusMessage(LyrStatus::kIncorrectPassword)), std::string::npos);
    // "wrong" is the configured password, so this checks that the error text does not quote it.
    EXPECT_EQ(e.message().find("wrong"), std::string::npos);
  }
  size_t registrations = 0;
  for (const LoggedPacket& packet : cluster.packets().all()) {
    // Type 4400 is the registration; a count of 1 confirms from the server's side that there was
    // no second try.
    registrations += packet.type == 4400 ? 1 : 0;
  }
  EXPECT_EQ(registrations, 1u);
}

TEST(MasterSessionTest, ClusterWithoutMasterIsRetriedUntilTheConnectTimeOut) {
  CapturedLog log;
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  cluster.demoteMaster();
  // One second is enough for at least two retries with the test client's timing, and bounds the
  // test.
  configureFor(cluster, [](Configuration& c) { c.masterConnectTimeout = std::chrono::seconds(1); });
  MasterTestClient client;
  try {
    client->initialize();
    FAIL() << "a session without a master";
  } catch (const AllRetriesFailedException& e) {
    // rfind() with position 0 can only match at the start of the string, so this is a prefix test;
    // the rest of the message may vary.
    EXPECT_EQ(e.message().rfind("Could not establish metadata session\n  caused by: temporary "
                                "issue while fetching cluster topology",
                                0),
              0u)
        << e.message();
  }
  EXPECT_GE(log.count("Could not establish metadata session but a retry will be attempted: "),
            2u);
}

TEST(MasterSessionTest, TemporaryErrorReplyDuringSetUpIsRetried) {
  TestCluster cluster;
  FaultRule rule;
  rule.component = "advertiser";
  rule.type = 4008;
  rule.kind = FaultKind::kError;
  rule.status = LyrStatus::kTemporarilyNotPossible;
  // The first request of this type fails and the next succeeds, so initialize() returns normally
  // only if it retries.
  rule.uses = 1;
  cluster.faults().add(rule);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  EXPECT_NE(client->getSessionId(), 0u);
}

TEST(MasterSessionTest, DelayedInitialisationEstablishesTheSessionInTheBackground) {
  TestCluster cluster;
  cluster.demoteMaster();
  configureFor(cluster, [](Configuration& c) { c.delayedInit = true; });
  MasterTestClient client;
  client->initialize();  // returns without a session
  // Id 0 means there is no session yet.
  EXPECT_EQ(client->getSessionId(), 0u);
  // Gives the role back to server 0, the master demoted above, so no shadow is needed.
  cluster.promoteShadow(0);
  client->waitForSession(10'000'000);
  EXPECT_NE(client->getSessionId(), 0u);
}

TEST(MasterSessionTest, LostConnectionIsReclaimedWithTheSessionToken) {
  CapturedLog log;
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  std::atomic<int> postReconnect{0};
  // The returned handle is a temporary that dies with this statement; release() gives up its hold
  // first, so the routine stays registered.
  client->addSessionRoutine(SessionRoutineKind::kPostReconnect,
                            [&](Socket&, LyrVersion) { ++postReconnect; })
      .release();
  client->initialize();
  const uint32_t id = client->getSessionId();

  cluster.restartMaster(true);
  ASSERT_TRUE(log.waitFor("Successfully reclaimed old session (#" + std::to_string(id) + ")"));
  EXPECT_EQ(cluster.session(id)->reclaims, 1u);
  // Exactly 1 although the client connected twice: the routine runs after the reclaim but not
  // after the first registration.
  EXPECT_EQ(postReconnect.load(), 1);
  EXPECT_EQ(client->getSessionId(), id);
  client->waitForSession(5'000'000);
  EXPECT_EQ(client.unmounts(), 0);
  // Whoever knows the token can take over the session, so it must not be logged, not even during a
  // reclaim.
  EXPECT_EQ(log.count(cluster.session(id)->token), 0u);
}

TEST(MasterSessionTest, RefusedReclaimRegistersANewSessionAndReRegistersShadows) {
  CapturedLog log;
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  const uint32_t old = client->getSessionId();
  // The old session must be complete with its shadow before the restart, or a late registration
  // could blur the result.
  ASSERT_TRUE(eventually([&] { return cluster.session(old)->shadows.size() == 1; }));

  cluster.restartMaster(false);
  ASSERT_TRUE(eventually([&] {
    // The id is read once so that all conditions speak of the same session. Between the old
    // session and the new one the lookup may find nothing, so the result is tested before it is
    // used.
    uint32_t id = client->getSessionId();
    auto session = cluster.session(id);
    return id != old && session && session->shadows.size() == 1;
  }));
  EXPECT_TRUE(log.contains("Successfully registered new session (#"));
  EXPECT_EQ(client.unmounts(), 0);
}

TEST(MasterSessionTest, SessionThatCanNeitherBeReclaimedNorReplacedUnmountsOnce) {
  CapturedLog log;
  TestCluster cluster;
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  // Has no use count and is added before the restart, so both the reclaim and the new registration
  // that follows are refused.
  FaultRule refuse;
  refuse.type = 4400;
  refuse.kind = FaultKind::kRefuse;
  refuse.status = LyrStatus::kIncorrectPassword;
  cluster.faults().add(refuse);
  cluster.restartMaster(false);
  ASSERT_TRUE(eventually([&] { return client.unmounts() > 0; }));
  ASSERT_TRUE(log.waitFor("Could not reclaim the old session or acquire a new one. Unmounting."));
  NetworkPacket request = buildVersionedPacket(1234, 0, kMessageIdPlaceholder);
  // After the unmount a request must fail at once instead of waiting for a session that will not
  // come.
  EXPECT_THROW(client->sendAndReceive(request, 0), MasterConnectionException);
  client.close();
  // Closing a client that has already given up must not report a second unmount.
  EXPECT_EQ(client.unmounts(), 1);
}

TEST(MasterSessionTest, UnmountIsCalledWithShutdownAlreadyRequested) {
  CapturedLog log;
  TestCluster cluster;
  configureFor(cluster);
  // What the unmount callback sees: by then no request may wait for a session any more.
  std::promise<std::string> seen;
  std::atomic<int> unmounts{0};
  // Declared before it is created because the callback refers to it; the assignment is complete
  // long before the callback can run.
  std::unique_ptr<MasterConnection> connection;
  connection = std::make_unique<MasterConnection>(
      [&] {
        // A promise can be fulfilled only once and a second set_value() would throw, so further
        // calls are just counted for the check at the end.
        if (++unmounts > 1) {
          return;
        }
        try {
          // Must throw because of the shutdown; had it not been requested yet, this would wait for
          // its time limit and report a timeout instead.
          connection->waitForSession(1'000'000);
          seen.set_value("session ready");
        } catch (const MasterConnectionException& e) {
          seen.set_value(e.message());
        }
      },
      MasterTestClient::shortTiming());
  connection->initialize();
  FaultRule refuse;
  refuse.type = 4400;
  refuse.kind = FaultKind::kRefuse;
  refuse.status = LyrStatus::kIncorrectPassword;
  cluster.faults().add(refuse);
  cluster.restartMaster(false);
  auto future = seen.get_future();
  // Bounded, so a callback that never comes fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(),
            "client was requested to shut down before establishing a session with the master "
            "server");
  connection->closeSession();
  EXPECT_EQ(unmounts.load(), 1);
}

TEST(MasterSessionTest, KeepRetryingAuthRegistersAgainInsteadOfUnmounting) {
  CapturedLog log;
  TestCluster cluster;
  configureFor(cluster, [](Configuration& c) { c.keepRetryingAuth = true; });
  MasterTestClient client;
  client->initialize();
  const uint32_t old = client->getSessionId();
  FaultRule refuse;
  refuse.type = 4400;
  refuse.kind = FaultKind::kRefuse;
  refuse.status = LyrStatus::kIncorrectPassword;
  refuse.uses = 3;  // the reclaim, then two new registrations
  cluster.faults().add(refuse);
  cluster.restartMaster(false);
  ASSERT_TRUE(eventually([&] {
    uint32_t id = client->getSessionId();
    // The id can be 0 while there is no session, so being different from the old one is not
    // enough.
    return id != 0 && id != old;
  }));
  EXPECT_EQ(client.unmounts(), 0);
}

TEST(MasterSessionTest, KeepAlivesReachEveryServer) {
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  auto keepAlivesFrom = [&](const std::string& component) {
    size_t n = 0;
    for (const LoggedPacket& packet : cluster.packets().all()) {
      // Keep-alives are packets of type 0. Asking for two from each server shows that they are
      // repeated, not sent just once on connecting.
      n += packet.type == 0 && packet.component == component ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] {
    return keepAlivesFrom("master") >= 2 && keepAlivesFrom("shadow1") >= 2 &&
           keepAlivesFrom("advertiser") >= 2;
  }));
}

TEST(MasterSessionTest, SilentMasterConnectionIsDroppedAndReclaimed) {
  CapturedLog log;
  TestCluster cluster;
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  const uint32_t id = client->getSessionId();
  // The stall sets in when a keep-alive reaches the master, so the connection stays open but goes
  // quiet and the client has to notice the silence itself.
  FaultRule stall;
  stall.component = "master";
  stall.type = 0;
  stall.kind = FaultKind::kStall;
  uint64_t rule = cluster.faults().add(stall);
  ASSERT_TRUE(log.waitFor("Exception: connection to the master metadata server at "));
  // Must be lifted before the reclaim, or the keep-alives on the new connection would stall it in
  // the same way.
  cluster.faults().remove(rule);
  ASSERT_TRUE(log.waitFor("Successfully reclaimed old session (#" + std::to_string(id) + ")"));
}

}  // namespace
}  // namespace lyr::test
