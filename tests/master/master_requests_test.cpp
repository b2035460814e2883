// Requests through MasterConnection against the local test cluster: message ids, matching,
// retries on 'not a shadow master' and 'not the master', broken replies, master switches,
// pushed packets, periodic packets and the session refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/stats_registry.h"
#include "master/master_connection.h"
#include "master/master_connection_internal.h"
#include "tests/cluster/server_session_messages.h"
#include "tests/master/master_test_client.h"

namespace lyr::test {
namespace {

// Drives a live client against an in-process cluster and checks what a caller, the log and the
// servers each see. A test calls start(), tells the cluster how to treat type 1234 through
// script() or a fault rule, sends with sendAndReceive(), then compares the result or exception
// with the captured log and the cluster's own packet and session records. The script or rule has
// to be in place before the request goes out. Reconnects and master switches run in the
// background, so their effects are awaited with eventually() or waitFor(). The last test builds
// its own cluster, because it needs one without a master before the client starts.
constexpr uint32_t kRequestType = 1234;
constexpr uint32_t kReplyType = 1235;

// The placeholder is replaced inside the caller's packet when it is sent, which is why tests keep
// the packet in a named variable and can compare its id with the reply's afterwards.
NetworkPacket request() { return buildVersionedPacket(kRequestType, 0, kMessageIdPlaceholder); }

// The reply the master is told to give: type 1235, version 0, the request's message id, `value`.
std::vector<uint8_t> reply(uint8_t value, uint32_t type = kReplyType) {
  // The id 0 is only filler: the cluster writes the request's id over it, unless script() is told
  // not to patch.
  return buildVersionedPacket(type, 0, uint32_t{0}, value).frame();
}

// Works because reply() puts the value last, as a single byte; the packet must not be empty.
uint8_t replyValue(const MasterResponse& response) { return response.packet.bytes().back(); }

// Copies the matching entries logged so far by all servers of the cluster. A request that is
// retried appears once for each attempt that reached a server, so the size counts attempts, not
// calls.
std::vector<LoggedPacket> requestsSeen(const TestCluster& cluster, uint32_t type = kRequestType) {
  std::vector<LoggedPacket> seen;
  for (const LoggedPacket& packet : cluster.packets().all()) {
    if (packet.type == type) {
      seen.push_back(packet);
    }
  }
  return seen;
}

// Members are destroyed in reverse order: the client goes first, then the cluster it talks to, and
// the log last, so that it outlives both.
class MasterRequestsTest : public ::testing::Test {
 protected:
  // Not a SetUp(), because tests differ in shadows and configuration. It must run before
  // connection() or cluster(), which dereference pointers that are null until then. The cluster
  // comes first, since the configuration is derived from it, and the client is created only once
  // that configuration is set.
  void start(int shadows = 0, const std::function<void(Configuration&)>& adjust = {}) {
    TestCluster::Options options;
    options.shadows = shadows;
    cluster_ = std::make_unique<TestCluster>(options);
    configureFor(*cluster_, adjust);
    client_ = std::make_unique<MasterTestClient>();
    (*client_)->initialize();
  }
  void TearDown() override {
    // The pointer is still null if start() threw before creating the client. Closing here ends the
    // session while the cluster is still running.
    if (client_) {
      client_->close();
    }
  }
  MasterConnection& connection() { return **client_; }
  TestCluster& cluster() { return *cluster_; }

  CapturedLog log_;
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<MasterTestClient> client_;
};

TEST_F(MasterRequestsTest, RepliesAreMatchedByMessageIdAcrossThreads) {
  start();
  // Without a use count the script answers every request, here 8 * 25 = 200 of them.
  cluster().script(kRequestType, reply(5));
  // The registry is shared by the whole process and other tests add to the same counter, so only
  // the difference is compared.
  const uint64_t countedBefore = StatsRegistry::instance().getCounter("MasterConn.requests.total");
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        NetworkPacket packet = request();
        MasterResponse response = connection().sendAndReceive(packet, kReplyType);
        // Had a reply been handed to the wrong thread, its id would differ from the one written
        // into this thread's packet. The threads only count; the check follows the join.
        if (response.packet.getMessageId() == packet.getMessageId() &&
            response.serverUuid == cluster().serverUuid(0) && replyValue(response) == 5) {
          ++matched;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(matched.load(), kThreads * kEach);
  EXPECT_EQ(StatsRegistry::instance().getCounter("MasterConn.requests.total") - countedBefore,
            static_cast<uint64_t>(kThreads * kEach));
  // A set drops duplicates, so a size of 200 shows that no two requests shared an id.
  std::set<uint32_t> ids;
  for (const LoggedPacket& packet : requestsSeen(cluster())) {
    ASSERT_TRUE(packet.messageId);
    EXPECT_NE(*packet.messageId, kMessageIdPlaceholder);
    ids.insert(*packet.messageId);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(MasterRequestsTest, NotAShadowMasterIsRetriedTenTimesWithFreshIds) {
  start();
  // No use count is set, so each attempt meets the error and only the client's own limit ends the
  // retries.
  FaultRule rule;
  rule.type = kRequestType;
  rule.kind = FaultKind::kError;
  rule.status = LyrStatus::kNotShadowMaster;
  cluster().faults().add(rule);
  NetworkPacket packet = request();
  try {
    connection().sendAndReceive(packet, kReplyType);
    FAIL() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_EQ(e.message(),
              "failed to handle message (type 1234) after 10 attempts (Server is not a shadow "
              "master)");
    EXPECT_EQ(e.status(), LyrStatus::kNotShadowMaster);
  }
  // Ten distinct ids mean ten attempts reached the server and none reused an id, so a late reply
  // to one attempt cannot be matched to the next.
  std::set<uint32_t> ids;
  for (const LoggedPacket& seen : requestsSeen(cluster())) {
    ids.insert(*seen.messageId);
  }
  EXPECT_EQ(ids.size(), 10u);
  // Status 57 does not make the client forget its master.
  EXPECT_EQ(connection().getMasterUuid(), cluster().serverUuid(0));
}

TEST_F(MasterRequestsTest, ErrorRepliesAndUnexpectedTypes) {
  start();
  struct Case {
    const char* name;
    FaultKind kind;
    LyrStatus status;
    uint32_t expectedType;
  } cases[] = {
      {"status error comes back as LyrError", FaultKind::kError, LyrStatus::kNoSuchFileOrDirectory,
       kReplyType},
      {"expected type 0 takes any reply but an error", FaultKind::kError,
       LyrStatus::kPermissionDenied, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultRule rule;
    rule.type = kRequestType;
    rule.kind = c.kind;
    rule.status = c.status;
    // One use is enough because these statuses are thrown without a retry. It also keeps the rule
    // of one case from spilling into the next: a client that did retry would not meet it again.
    rule.uses = 1;
    cluster().faults().add(rule);
    NetworkPacket packet = request();
    try {
      connection().sendAndReceive(packet, c.expectedType);
      FAIL() << "no exception";
    } catch (const LyrError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_TRUE(e.details().empty());
    }
  }
  // Type 4321 is not the usual 1235; with an expected type of 0 it must still be returned to the
  // caller.
  cluster().script(kRequestType, reply(3, 4321), 1);
  NetworkPacket packet = request();
  EXPECT_EQ(connection().sendAndReceive(packet, 0).packet.header().type, 4321u);
}

TEST_F(MasterRequestsTest, AnErrorReplyGivesItsStatusWithoutTheServersText) {
  start();
  // The server's own words would reach every log line of the callers, escapes and all.
  cluster().script(
      kRequestType,
      server::buildError(0, LyrStatus::kNoSuchFileOrDirectory, "\x1b[2Jsee http://x").frame(), 1);
  NetworkPacket packet = request();
  try {
    connection().sendAndReceive(packet, kReplyType);
    FAIL() << "no exception";
  } catch (const LyrError& e) {
    EXPECT_EQ(e.status(), LyrStatus::kNoSuchFileOrDirectory);
    EXPECT_EQ(e.details(), "");
  }
}

TEST_F(MasterRequestsTest, BrokenRepliesCloseThatConnectionAndTheRequestIsRetried) {
  // Each case breaks one thing only: the first keeps a matching id but has the wrong type, the
  // second has the right type but an id nobody is waiting for. The logged length of 9 is 4 bytes
  // of version, 4 of message id and 1 of value.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool patchMessageId;
    const char* logged;
  } cases[] = {
      {"wrong type", reply(1, 9999), true,
       "Failed to handle message (type 1234), will retry\n  caused by: unexpected response type "
       "#9999 while waiting for a packet of type #1235 in response to request of type #1234"},
      {"unknown message id", buildVersionedPacket(kReplyType, 0, uint32_t{777777}, uint8_t{1}).frame(),
       false, "wrong message ID (777777) received in packet type #1235 (packet length is 9)"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t session = connection().getSessionId();
    // Both cases share one session, so the count so far is taken first and each case must add
    // exactly one.
    const uint32_t reclaims = cluster().session(session)->reclaims;
    cluster().faults().clear();
    // The broken reply is good for one use and is spent on the first attempt; the retry then gets
    // reply(8). Patching is off for the second case, as it would overwrite 777777 with the right
    // id and the reply would match.
    cluster().script(kRequestType, c.bytes, 1, c.patchMessageId);
    cluster().script(kRequestType, reply(8));
    NetworkPacket packet = request();
    MasterResponse response = connection().sendAndReceive(packet, kReplyType);
    EXPECT_EQ(replyValue(response), 8);
    EXPECT_TRUE(log_.contains(c.logged));
    // One more reclaim of the same session shows that the connection was really closed and
    // replaced, not just that the request was sent again.
    EXPECT_EQ(cluster().session(session)->reclaims, reclaims + 1);
  }
}

TEST_F(MasterRequestsTest, UnansweredRequestTimesOutAndCondemnsItsConnection) {
  // Half a second keeps the wait short, as nothing will ever answer.
  start(0, [](Configuration& c) { c.requestTimeout = std::chrono::milliseconds(500); });
  FaultRule rule;
  rule.type = kRequestType;
  rule.kind = FaultKind::kSilence;
  cluster().faults().add(rule);
  NetworkPacket packet = request();
  try {
    connection().sendAndReceive(packet, kReplyType);
    FAIL() << "no exception";
  } catch (const MasterConnectionException& e) {
    // The time limit covers the whole call, so the text speaks of a timeout and not of a number of
    // attempts.
    EXPECT_EQ(e.message(),
              "timeout when waiting for response while handling message (type 1234)");
  }
  // The caller only flags the connection as bad; the loss is logged separately, hence the wait.
  EXPECT_TRUE(log_.waitFor("lost: error signaled by user thread"));
}

TEST_F(MasterRequestsTest, ProtocolErrorReportedByTheCallerClosesTheConnection) {
  start();
  cluster().script(kRequestType, reply(1));
  const uint32_t session = connection().getSessionId();
  NetworkPacket packet = request();
  const MasterResponse response = connection().sendAndReceive(packet, kReplyType);
  // This reply has the right id and type, so sendAndReceive() accepts it. Only the caller, who
  // parses the content, can reject it, and the response it hands back tells the client which
  // connection is meant.
  connection().closeOnProtocolError(response);
  ASSERT_TRUE(log_.waitFor("Closing connection with the metadata server due to a protocol error"));
  ASSERT_TRUE(eventually([&] { return cluster().session(session)->reclaims == 1; }));
}

TEST_F(MasterRequestsTest, AProtocolErrorOfAnOldConnectionLeavesTheFreshOneAlone) {
  start();
  cluster().script(kRequestType, reply(1));
  const uint32_t session = connection().getSessionId();
  NetworkPacket first = request();
  const MasterResponse old = connection().sendAndReceive(first, kReplyType);
  // The master drops the connection; the client reconnects to the same server and reclaims.
  cluster().restartMaster(true);
  ASSERT_TRUE(eventually([&] { return cluster().session(session)->reclaims == 1; }));
  NetworkPacket second = request();
  const MasterResponse fresh = connection().sendAndReceive(second, kReplyType);
  // The server's uuid is the same before and after the restart, so it cannot tell the two
  // connections apart; the connection id can.
  EXPECT_EQ(fresh.serverUuid, old.serverUuid);
  EXPECT_NE(fresh.connectionId, old.connectionId);

  // A caller that only now finds the old reply malformed must not break the new connection.
  connection().closeOnProtocolError(old);
  // A further round trip shows that the current connection still works after the stale report; the
  // log and the unchanged reclaim count then show that it was not quietly replaced.
  NetworkPacket third = request();
  EXPECT_EQ(replyValue(connection().sendAndReceive(third, kReplyType)), 1);
  EXPECT_FALSE(log_.contains("due to a protocol error"));
  EXPECT_EQ(cluster().session(session)->reclaims, 1u);

  // Counter-check: the same call with the current response does close the connection, so the quiet
  // above was due to the old connection id.
  connection().closeOnProtocolError(fresh);
  EXPECT_TRUE(log_.waitFor("due to a protocol error"));
}

TEST_F(MasterRequestsTest, CallersKeepGettingAnswersAcrossALostConnection) {
  // Callers write their own requests; some of them meet the dropped connection (a failed
  // write, or a request the old master never answers) and are sent again on the new one.
  start(0, [](Configuration& c) { c.requestTimeout = std::chrono::seconds(10); });
  cluster().script(kRequestType, reply(3));
  const uint32_t session = connection().getSessionId();
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        try {
          NetworkPacket packet = request();
          if (replyValue(connection().sendAndReceive(packet, kReplyType)) == 3) ++answered;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++failed;
          return;
        }
      }
    });
  }
  // Traffic must be flowing before the restart, or no caller would meet the dropped connection.
  ASSERT_TRUE(eventually([&] { return answered > 20; }));
  cluster().restartMaster(true);
  ASSERT_TRUE(eventually([&] { return cluster().session(session)->reclaims == 1; }));
  // Taken after the reclaim, so the next 20 answers show that callers work again on the new
  // connection.
  const int before = answered;
  // Also stops waiting as soon as a caller has failed, rather than running to the time limit; the
  // check after the join reports it.
  EXPECT_TRUE(eventually([&] { return answered > before + 20 || failed > 0; }));
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(MasterRequestsTest, NotTheMasterWaitsForTheNewMaster) {
  start(1, [](Configuration& c) { c.requestTimeout = std::chrono::seconds(1); });
  // The master has been known for longer than request-timeout when it answers 'not the master':
  // the request must still wait for the next master, not fail at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  FaultRule rule;
  rule.type = kRequestType;
  rule.kind = FaultKind::kError;
  rule.status = LyrStatus::kNotMaster;
  // Only the old master's first answer is refused; the request sent again after the promotion gets
  // reply(6).
  rule.uses = 1;
  cluster().faults().add(rule);
  cluster().script(kRequestType, reply(6));
  // Needs its own thread, because the main one is blocked in sendAndReceive() until a new master
  // exists. It waits for the logged refusal, so that the promotion comes after the client has
  // given up on the old master.
  std::thread promote([&] {
    ASSERT_TRUE(eventually([&] { return requestsSeen(cluster()).size() == 1; }));
    ASSERT_TRUE(log_.waitFor("responded with a 'not-master' error"));
    cluster().promoteShadow(1);
  });
  NetworkPacket packet = request();
  MasterResponse response = connection().sendAndReceive(packet, kReplyType);
  promote.join();
  EXPECT_EQ(replyValue(response), 6);
  EXPECT_EQ(response.serverUuid, cluster().serverUuid(1));
  EXPECT_EQ(connection().getMasterUuid(), cluster().serverUuid(1));
}

TEST_F(MasterRequestsTest, PlannedMasterSwitchWithRequestsInFlightFailsNone) {
  start(1, [](Configuration& c) { c.requestTimeout = std::chrono::seconds(10); });
  cluster().script(kRequestType, reply(4));
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        try {
          NetworkPacket packet = request();
          connection().sendAndReceive(packet, kReplyType);
          ++done;
        } catch (...) {
          // Any exception counts as a failure, since a planned switch must stay invisible to
          // callers, who at most wait longer.
          ++failed;
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return done.load() > 20; }));
  cluster().promoteShadow(1);
  // The client must have moved to server 1 before the count is sampled, or the next 20 replies
  // could still come from the old master.
  ASSERT_TRUE(eventually([&] { return connection().getMasterUuid() == cluster().serverUuid(1); }));
  const int before = done.load();
  ASSERT_TRUE(eventually([&] { return done.load() > before + 20; }));
  stop = true;
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed.load(), 0);
  // One switch is acknowledged once, however many callers were busy at the time.
  EXPECT_EQ(cluster().markNotMasterAcks(), 1u);
}

TEST_F(MasterRequestsTest, OneWayMessageNeedsAMaster) {
  start(1);
  // No reply is awaited, so the id is fixed by hand, and the call may return before the server has
  // logged the packet.
  connection().sendMessage(buildVersionedPacket(kRequestType, 0, uint32_t{42}));
  ASSERT_TRUE(eventually([&] { return requestsSeen(cluster()).size() == 1; }));
  cluster().demoteMaster();
  // The client has to learn of the demotion first; until then it would still send to the old
  // master.
  ASSERT_TRUE(eventually([&] { return connection().getMasterUuid() == kNoMasterUuid; }));
  try {
    connection().sendMessage(buildVersionedPacket(kRequestType, 0, uint32_t{43}));
    FAIL() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_EQ(e.message(),
              "failed to send message (type 1234)\n  caused by: no master present in cluster");
  }
}

TEST_F(MasterRequestsTest, HandlerOnTheDispatcherThreadCannotWaitForAReply) {
  start();
  constexpr uint32_t kPushedType = 1600;
  // The handler runs on the dispatcher thread while the test reads both strings from its own.
  std::mutex mutex;
  std::string failure;
  std::string source;
  connection().setPacketHandler(kPushedType, [&](const NetworkPacket&, const std::string& uuid) {
    NetworkPacket packet = request();
    std::lock_guard lock(mutex);
    // Both strings are written under one lock, so once the test sees a failure the source is set
    // as well.
    source = uuid;
    try {
      // Waiting here would block the very thread that runs the handlers, so the call must throw
      // instead of hanging until the request timeout.
      connection().sendAndReceive(packet, kReplyType);
    } catch (const MasterConnectionException& e) {
      failure = e.message();
    }
  });
  cluster().push(connection().getSessionId(), buildVersionedPacket(kPushedType, 0));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !failure.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(failure, "a request (type 1234) cannot wait for its reply on the dispatcher thread");
  EXPECT_EQ(source, cluster().serverUuid(0));
}

TEST_F(MasterRequestsTest, PeriodicPacketsReachTheirTargets) {
  start(1);
  auto guardOf = [&](uint32_t type, PeriodicPacket::Targets targets) {
    // The type is captured by value because the generator runs long after guardOf() and its
    // parameter are gone.
    return connection().addPeriodicPacket(PeriodicPacket(
        [type](LyrVersion) { return buildVersionedPacket(type, 0); }, targets, 50'000, {}));
  };
  auto master = guardOf(2001, PeriodicPacket::Targets::kMaster);
  auto shadows = guardOf(2003, PeriodicPacket::Targets::kShadows);
  auto all = guardOf(2005, PeriodicPacket::Targets::kAll);
  // Asks for servers of at least 9.0.0; none here is that new, so type 2007 must never show up.
  auto newer = connection().addPeriodicPacket(
      PeriodicPacket([](LyrVersion) { return buildVersionedPacket(2007, 0); },
                     PeriodicPacket::Targets::kAll, 50'000, LyrVersion{9, 0, 0}));
  // An empty optional stands for a round in which the generator has nothing to send.
  auto nothing = connection().addPeriodicPacket(PeriodicPacket(
      PeriodicPacket::Generator([](LyrVersion) {
        return std::optional<std::unique_ptr<NetworkPacket>>();
      }),
      PeriodicPacket::Targets::kAll, 50'000, {}));
  master.arm();
  shadows.arm();
  all.arm();
  newer.arm();
  nothing.arm();
  auto components = [&](uint32_t type) {
    std::set<std::string> seen;
    for (const LoggedPacket& packet : requestsSeen(cluster(), type)) {
      seen.insert(packet.component);
    }
    return seen;
  };
  // Type 2005 goes to the most servers, so its arrival at all three is the signal to check the
  // others.
  ASSERT_TRUE(eventually([&] { return components(2005).size() == 3; }));
  EXPECT_EQ(components(2001), std::set<std::string>{"master"});
  EXPECT_EQ(components(2003), std::set<std::string>{"shadow1"});
  // The advertiser belongs to kAll but is neither master nor shadow, so it is missing from the two
  // sets above.
  EXPECT_EQ(components(2005), (std::set<std::string>{"advertiser", "master", "shadow1"}));
  EXPECT_TRUE(components(2007).empty());
}

TEST_F(MasterRequestsTest, ChangedRegistrationFlagsRefreshTheSession) {
  start();
  const uint32_t id = connection().getSessionId();
  // Changes the running configuration only; the client has to notice by itself. 0x10 appears as 16
  // in the log line.
  gConfiguration->registrationFlags.store(0x10);
  ASSERT_TRUE(log_.waitFor("registration flags changed via .-params from 0 to 16 - refreshing "
                           "session #" +
                           std::to_string(id)));
  ASSERT_TRUE(eventually([&] { return cluster().session(id)->registrationFlags == 0x10; }));
  // A single change must lead to a single refresh, not to one at every later check.
  EXPECT_EQ(cluster().session(id)->refreshes, 1u);
}

TEST_F(MasterRequestsTest, NoRequestAfterShutdown) {
  start();
  // With a session in place first, the failure below can only come from the shutdown.
  connection().waitForSession(1'000'000);
  client_->close();
  NetworkPacket packet = request();
  try {
    connection().sendAndReceive(packet, kReplyType);
    FAIL() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_EQ(e.message(), "shutdown requested before request could be sent");
  }
}

TEST(MasterWaitForSessionTest, WaitEndsAtItsTimeOutOrAtShutdown) {
  CapturedLog log;
  TestCluster cluster;
  // With no master a session cannot come about, and delayedInit lets initialize() return without
  // one instead of throwing.
  cluster.demoteMaster();
  configureFor(cluster, [](Configuration& c) { c.delayedInit = true; });
  MasterTestClient client;
  client->initialize();
  try {
    client->waitForSession(100'000);
    FAIL() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_EQ(e.message(),
              "timeout while waiting for a session with the master server to be established");
  }
  std::thread closer([&] {
    // Closes only after a background attempt has failed, so the shutdown meets a client that is
    // busy retrying.
    ASSERT_TRUE(log.waitFor("Failed to establish LYR metadata session: "));
    client.close();
  });
  try {
    // The limit is far longer than the closer needs, so the wait must be ended by close(); the
    // message tells the two endings apart.
    client->waitForSession(20'000'000);
    FAIL() << "no exception";
  } catch (const MasterConnectionException& e) {
    EXPECT_EQ(e.message(),
              "client was requested to shut down before establishing a session with the master "
              "server");
  }
  closer.join();
}

}  // namespace
}  // namespace lyr::test
