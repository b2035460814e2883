// Session routines, pushed-packet handlers and periodic packets registered with MasterConnection
// against the local test cluster: they run with no lock of the connection held, so they may
// register, replace and block; a handler's failure costs only its own connection; and a routine
// or handler that is removed or replaced never runs again once its removal has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "master/master_connection.h"
#include "net/listen_socket.h"
#include "tests/cluster/server_session_messages.h"
#include "tests/master/master_test_client.h"

namespace lyr::test {
namespace {

// Exercises callbacks that a client registers with its master connection, while packets are
// pushed, connections drop and the master restarts. Each test calls start() to build the cluster
// and the client, registers its callbacks, and then provokes them through push(), a fault rule or
// restartMaster(). The callbacks run on the connection's own threads, so the tests share atomics
// and promises with them and wait with eventually() or on log lines. Many tests end with a plain
// request, which shows that the dispatcher still works.
constexpr uint32_t kPushedType = 1600;
constexpr uint32_t kRequestType = 1234;
constexpr uint32_t kReplyType = 1235;

NetworkPacket pushed() { return buildVersionedPacket(kPushedType, 0); }

class MasterRegistrationsTest : public ::testing::Test {
 protected:
  // Called by each test instead of a SetUp, because the number of shadows differs. The order
  // matters: the configuration is taken from the running cluster, and the client is built from
  // that configuration.
  void start(int shadows = 0) {
    TestCluster::Options options;
    options.shadows = shadows;
    cluster_ = std::make_unique<TestCluster>(options);
    configureFor(*cluster_);
    client_ = std::make_unique<MasterTestClient>();
    (*client_)->initialize();
    cluster_->script(kRequestType, buildVersionedPacket(kReplyType, 0, uint32_t{0}).frame());
  }
  void TearDown() override {
    // The client is null if start() failed early. Otherwise it is closed here, while the cluster
    // it talks to still exists.
    if (client_) {
      client_->close();
    }
  }
  MasterConnection& connection() { return **client_; }
  TestCluster& cluster() { return *cluster_; }
  void push(const NetworkPacket& packet) {
    // Zero would mean that no connection got the packet, and the test would then wait for a
    // handler that cannot run. The assertion ends only this helper, not the calling test.
    ASSERT_GT(cluster().push(connection().getSessionId(), packet), 0u);
  }
  // A request answered by the master: the dispatcher still serves the connection.
  bool requestSucceeds() {
    NetworkPacket request = buildVersionedPacket(kRequestType, 0, kMessageIdPlaceholder);
    return connection().sendAndReceive(request, kReplyType).packet.header().type == kReplyType;
  }

  // Declared first and so destroyed last: the log goes on capturing while the client and then the
  // cluster are torn down.
  CapturedLog log_;
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<MasterTestClient> client_;
};

TEST_F(MasterRegistrationsTest, AFailingHandlerCostsOnlyTheConnectionItsPacketCameFrom) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"client exception", [] { throw MasterConnectionException("handler gave up"); }},
      {"server status", [] { throw LyrError(LyrStatus::kPermissionDenied, "details"); }},
      {"standard exception", [] { throw std::runtime_error("handler broke"); }},
  };
  start(1);
  const uint32_t session = connection().getSessionId();
  // The shadow has to be connected before the first failure, or the later check that its
  // connection was not lost would prove nothing.
  ASSERT_TRUE(eventually([&] { return cluster().session(session)->shadows.size() == 1; }));
  uint32_t reclaims = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the handler of the round before. The reference to the case stays valid because the
    // table outlives the loop.
    connection().setPacketHandler(kPushedType,
                                  [&](const NetworkPacket&, const std::string&) { c.fail(); });
    // The previous round cost the client its connection, and push() addresses the packet by
    // session id, so the id must be back first.
    ASSERT_TRUE(eventually([&] { return connection().getSessionId() == session; }));
    push(pushed());
    // Log lines pile up over the rounds, so the expected count grows too: the first round waits
    // for one such line, the third for three.
    ASSERT_TRUE(log_.waitFor("lost: failure handling pushed packet type=1600", reclaims + 1));
    ++reclaims;
    ASSERT_TRUE(eventually([&] { return cluster().session(session)->reclaims == reclaims; }));
    connection().waitForSession(5'000'000);
    EXPECT_TRUE(requestSucceeds());
  }
  // The shadow's connection and the dispatcher itself were never touched.
  EXPECT_FALSE(log_.contains("connection to the shadow metadata server"));
  EXPECT_FALSE(log_.contains("failed to poll metadata servers"));
  EXPECT_FALSE(log_.contains("Unexpected exception in dispatcher thread"));
  // The id is unchanged after three lost connections: the session was reclaimed each time and not
  // replaced by a new one.
  EXPECT_EQ(connection().getSessionId(), session);
}

TEST_F(MasterRegistrationsTest, AnAdvertiserTopologyThatCannotBeAppliedCostsOnlyTheAdvertiser) {
  struct Case {
    const char* name;
    std::function<void(FaultRule&)> reply;
  };
  std::vector<HaClusterServer> tooMany(256);
  // The uuids and the ports from 1000 to 1255 are all different, so no two entries can share a
  // record and the list really counts 256 servers.
  for (size_t i = 0; i < tooMany.size(); ++i) {
    tooMany[i].uuid = "u" + std::to_string(i);
    tooMany[i].role = i == 0 ? HaNodeRole::kMaster : HaNodeRole::kShadow;
    tooMany[i].address = NetworkAddress(0x7f000001, static_cast<uint16_t>(1000 + i));
  }
  const Case cases[] = {
      {"undecodable", [](FaultRule& rule) { rule.kind = FaultKind::kMalformed; }},
      {"more servers than a client connects to",
       [&](FaultRule& rule) {
         rule.kind = FaultKind::kScript;
         rule.bytes = server::buildTopology(1000, tooMany).frame();
         rule.patchMessageId = false;
       }},
  };
  start(1);
  const uint32_t session = connection().getSessionId();
  // Gives false while there is no advertiser record at all, so eventually() can go on polling
  // during a reconnect.
  auto advertiserActive = [&] {
    for (const auto& view : connection().recordViews()) {
      if (view.advertiser) {
        return view.state == ConnectionState::kActive;
      }
    }
    return false;
  };
  const std::string broken =
      "Connection to topology advertiser lost: failure handling pushed packet type=4009";
  size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually(advertiserActive));
    // The advertiser drops its connection at the next keep-alive; the client reconnects and
    // asks it for the topology, which comes back broken.
    FaultRule topology;
    topology.component = "advertiser";
    topology.type = 4008;
    // Used up by one reply. The reconnect after that gets a sound topology, which makes the
    // advertiser active again for the next round.
    topology.uses = 1;
    c.reply(topology);
    cluster().faults().add(topology);
    // Added after the topology rule, because the drop sets off the reconnect and the broken reply
    // must be waiting by then.
    FaultRule drop;
    drop.component = "advertiser";
    drop.type = 0;
    drop.kind = FaultKind::kDrop;
    drop.uses = 1;
    cluster().faults().add(drop);
    ASSERT_TRUE(log_.waitFor(broken, ++failures));
    EXPECT_TRUE(requestSucceeds());
  }
  // The session at the master never had to be reclaimed, so the failures stayed with the
  // advertiser's connection.
  EXPECT_EQ(cluster().session(session)->reclaims, 0u);
  EXPECT_FALSE(log_.contains("failed to poll metadata servers"));
}

TEST_F(MasterRegistrationsTest, AHandlerMayRegisterAndReplaceHandlersItsOwnIncluded) {
  start();
  std::atomic<int> firstCalls{0};
  std::atomic<int> secondCalls{0};
  std::atomic<int> otherCalls{0};
  // The counters belong to the test body. The inner lambdas capture them by reference and so do
  // not depend on this closure, which is gone once the handler has replaced itself.
  connection().setPacketHandler(kPushedType, [&](const NetworkPacket&, const std::string&) {
    ++firstCalls;
    auto routine = connection().addSessionRoutine(SessionRoutineKind::kPostRegister,
                                                  [](Socket&, LyrVersion) {});
    routine.arm();  // and removed again when the handler returns
    auto periodic = connection().addPeriodicPacket(PeriodicPacket(
        [](LyrVersion) { return buildVersionedPacket(2001, 0); }, PeriodicPacket::Targets::kMaster,
        1'000'000'000, {}));
    periodic.arm();
    connection().setPacketHandler(kPushedType + 1, [&](const NetworkPacket&, const std::string&) {
      ++otherCalls;
    });
    // A replacement from another thread waits until the running handler has returned. Called from
    // inside that handler it must not wait, or the dispatcher would block on itself.
    connection().setPacketHandler(kPushedType, [&](const NetworkPacket&, const std::string&) {
      ++secondCalls;
    });
  });
  push(pushed());
  // Once the first call is counted, the second push shows whether the replacement took effect: it
  // must raise secondCalls and leave firstCalls at 1.
  ASSERT_TRUE(eventually([&] { return firstCalls.load() == 1; }));
  push(pushed());
  push(buildVersionedPacket(kPushedType + 1, 0));
  ASSERT_TRUE(eventually([&] { return secondCalls.load() == 1 && otherCalls.load() == 1; }));
  EXPECT_EQ(firstCalls.load(), 1);
  EXPECT_TRUE(requestSucceeds());
}

TEST_F(MasterRegistrationsTest, ABlockedHandlerStallsNoRegistrationAndItsReplacementWaitsForIt) {
  start();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> oldCalls{0};
  std::atomic<int> newCalls{0};
  connection().setPacketHandler(kPushedType, [&](const NetworkPacket&, const std::string&) {
    // Only the first call blocks. Setting the promise a second time would throw.
    if (++oldCalls == 1) {
      entered.set_value();
      released.wait();
    }
  });
  push(pushed());
  entered.get_future().wait();

  // The dispatcher is inside the handler: registrations still go through at once.
  connection()
      .addSessionRoutine(SessionRoutineKind::kPostReconnect, [](Socket&, LyrVersion) {})
      .release();
  connection()
      .addPeriodicPacket(PeriodicPacket([](LyrVersion) { return buildVersionedPacket(2001, 0); },
                                        PeriodicPacket::Targets::kMaster, 1'000'000'000, {}))
      .release();

  // Set only after setPacketHandler has returned, so it tells whether the replacement is still
  // waiting.
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    connection().setPacketHandler(kPushedType, [&](const NetworkPacket&, const std::string&) {
      ++newCalls;
    });
    replaced = true;
  });
  // Gives the other thread time to reach the replacement. If the call did not wait for the old
  // handler, the flag would be set by the time of the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // An EXPECT and not an ASSERT: leaving the test here would keep the handler blocked and destroy
  // a joinable thread, which terminates the program.
  EXPECT_FALSE(replaced.load());  // the old handler is still running
  release.set_value();
  // After the join the new handler is known to be installed, so the next push can reach only that
  // one.
  replacer.join();

  push(pushed());
  ASSERT_TRUE(eventually([&] { return newCalls.load() == 1; }));
  EXPECT_EQ(oldCalls.load(), 1);
  EXPECT_TRUE(requestSucceeds());
}

TEST_F(MasterRegistrationsTest, ARemovedRoutineWaitsOutItsRunAndNeverRunsAgain) {
  start();
  const uint32_t session = connection().getSessionId();
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> calls{0};
  // Held by pointer so that another thread can destroy it at a chosen moment with reset().
  // Destroying the armed guard is what removes the routine.
  auto guard = std::make_unique<ElementEraserGuard<MasterConnection::RoutineList>>(
      connection().addSessionRoutine(SessionRoutineKind::kPostReconnect,
                                     [&](Socket&, LyrVersion) {
                                       if (++calls == 1) {
                                         entered.set_value();
                                         release.get_future().wait();
                                       }
                                     }));
  // Has to be armed before the restart, or the reset() below would not remove the routine.
  guard->arm();
  cluster().restartMaster(true);
  entered.get_future().wait();  // the connecting thread runs the routine during the reclaim

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    guard.reset();
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // reset() has to wait, because the routine uses promises of this test and may not outlive its
  // removal.
  EXPECT_FALSE(removed.load());  // the routine is still running
  release.set_value();
  remover.join();
  // The first reclaim completes only after the blocked routine has been let go.
  ASSERT_TRUE(eventually([&] { return cluster().session(session)->reclaims == 1; }));

  // A second reclaim would run the routine again if it were still registered. The count must stay
  // at 1.
  cluster().restartMaster(true);
  ASSERT_TRUE(eventually([&] { return cluster().session(session)->reclaims == 2; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(MasterRegistrationsTest, AServerStatusFromARoutineLeavesTheConnectingThreadRunning) {
  start();
  const uint32_t session = connection().getSessionId();
  std::atomic<int> calls{0};
  // The guard is given up with release(), so the routine stays registered after this statement and
  // can run a second time.
  connection()
      .addSessionRoutine(SessionRoutineKind::kPostReconnect,
                         [&](Socket&, LyrVersion) {
                           if (++calls == 1) {
                             throw LyrDetailedError(LyrStatus::kTemporarilyNotPossible,
                                                    "not now", "try later");
                           }
                         })
      .release();
  cluster().restartMaster(true);
  // The first run throws and spoils that attempt. A second run proves that the connecting thread
  // survived the exception and tried again.
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  ASSERT_TRUE(log_.waitFor("Successfully reclaimed old session (#" + std::to_string(session)));
  connection().waitForSession(5'000'000);
  EXPECT_TRUE(requestSucceeds());
}

TEST_F(MasterRegistrationsTest, RecordsAddedByAHandlerDuringAPassAreTakenUpSafely) {
  start();
  // Free ports with nothing listening: the new servers refuse every connection. The sockets
  // stay open until all ports are known, so that no port is handed out twice (two servers at one
  // address share a record).
  std::vector<uint16_t> ports;
  {
    std::vector<std::unique_ptr<ListenSocketTCP>> holders;
    for (int i = 0; i < 60; ++i) {
      // Port 0 lets the system choose a free port, which boundPort() then reports. All sockets
      // close together at the end of the block.
      holders.push_back(std::make_unique<ListenSocketTCP>("127.0.0.1", 0));
      ports.push_back(holders.back()->boundPort());
    }
  }
  std::vector<HaClusterServer> servers(1 + ports.size());
  // The first entry describes the master that is already connected, under its real uuid and
  // address, so the list adds servers without displacing it.
  servers[0].uuid = cluster().serverUuid(0);
  servers[0].role = HaNodeRole::kMaster;
  servers[0].address = cluster().serverAddress(0);
  for (size_t i = 0; i < ports.size(); ++i) {
    servers[i + 1].uuid = "extra-" + std::to_string(i);
    servers[i + 1].role = HaNodeRole::kShadow;
    servers[i + 1].address = NetworkAddress(0x7f000001, ports[i]);
  }
  // The epoch is one above the cluster's own, which marks the list as newer than the topology the
  // client already has.
  push(server::buildTopology(cluster().epoch() + 1, servers));
  // With 60 extra ports the count is 62: the 61 servers in the list and one record for the
  // topology advertiser.
  ASSERT_TRUE(eventually([&] { return connection().recordViews().size() == 2 + ports.size(); }));
  EXPECT_TRUE(requestSucceeds());
}

}  // namespace
}  // namespace lyr::test
