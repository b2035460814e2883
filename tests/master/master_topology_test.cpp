// HA topology and the connections control file against the local test cluster: topologies
// pushed by the servers and answered by the advertiser, malformed topologies, server texts in
// logs and in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "master/master_connection.h"
#include "master/master_connections_file.h"
#include "tests/cluster/server_session_messages.h"
#include "tests/master/master_test_client.h"

namespace lyr::test {
namespace {

// A trailing newline yields no empty last element: "a\nb\n" gives two lines. The size checks below
// therefore count the header plus the rows.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Splits at runs of blanks, so column padding drops out of the comparison. A heading with a blank
// in it falls apart, too: "Sess. ID" becomes two cells, which is why the expected header has ten
// cells for seven columns.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream stream(line);
  for (std::string cell; stream >> cell;) {
    result.push_back(cell);
  }
  return result;
}

// Follows the client through a change of master in two steps: it first forgets the demoted one,
// then learns the new one from the advertiser. Each step is awaited before the next, because the
// client's threads work at their own pace.
TEST(MasterTopologyTest, AdvertisersTopologyNamesTheNewMaster) {
  CapturedLog log;
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  // The shadow has answered the topology request of its new connection.
  ASSERT_TRUE(log.waitFor("Received topology from '" + cluster.serverUuid(1) + "'"));
  // Read before the demotion, which raises the epoch by one. The start of the awaited message was
  // already logged when the shadow connected; only the epoch tells the new one apart.
  const uint64_t demoted = cluster.epoch() + 1;
  cluster.demoteMaster();
  ASSERT_TRUE(eventually([&] { return client->getMasterUuid() == kNoMasterUuid; }));
  ASSERT_TRUE(log.waitFor("Received topology from '" + cluster.serverUuid(1) + "': epoch " +
                          std::to_string(demoted)));
  // Server 1 takes over without telling its clients: only the advertiser's answers say so.
  {
    // Index and epoch change under one lock, so that a reader holding the same mutex sees both or
    // neither. The inner scope releases it before the waits below.
    std::lock_guard lock(cluster.core().state.mutex);
    cluster.core().state.masterIndex = 1;
    ++cluster.core().state.epoch;
  }
  ASSERT_TRUE(log.waitFor("Trying to fetch cluster topology again..."));
  ASSERT_TRUE(eventually([&] { return client->getMasterUuid() == cluster.serverUuid(1); }));
  EXPECT_TRUE(log.contains("Received new HA topology from the topology advertiser at "));
  client->waitForSession(1'000'000);
}

// Both pushed epochs lie above the starting one, so the second is outdated only against the first:
// starting from 1, the client gets 5 and then 2. Waiting for the log line of the first before
// pushing the second fixes their order.
TEST(MasterTopologyTest, OutdatedPushedTopologyChangesNothing) {
  CapturedLog log;
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  const uint64_t epoch = cluster.epoch();
  cluster.pushTopology(epoch + 4);
  ASSERT_TRUE(log.waitFor("Received topology from '" + cluster.serverUuid(0) + "': epoch " +
                          std::to_string(epoch + 4)));
  cluster.pushTopology(epoch + 1);
  // The message gives the received epoch first and the known one second, which also shows that the
  // first push was taken over.
  ASSERT_TRUE(log.waitFor("epoch " + std::to_string(epoch + 1) + " < " +
                          std::to_string(epoch + 4)));
  EXPECT_TRUE(log.contains("Received outdated topology from the master metadata server at "));
  // An unchanged topology is applied silently.
  EXPECT_FALSE(log.contains("Received new HA topology"));
  EXPECT_EQ(client->getMasterUuid(), cluster.serverUuid(0));
}

TEST(MasterTopologyTest, DemotionIsAcknowledgedAndTheMasterForgotten) {
  CapturedLog log;
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  cluster.demoteMaster();
  // Waits for the client's answer as the cluster counts it; the client's own state is awaited
  // separately, since the two need not change at the same moment.
  ASSERT_TRUE(eventually([&] { return cluster.markNotMasterAcks() == 1; }));
  EXPECT_TRUE(eventually([&] { return client->getMasterUuid() == kNoMasterUuid; }));
  // The notice and the advertiser's new topology travel on different connections: whichever
  // comes first makes the client forget its master.
  EXPECT_TRUE(log.contains("Received demotion notification from the master metadata server at ") ||
              log.contains(" is no longer the master."));
  cluster.promoteShadow(1);
  ASSERT_TRUE(eventually([&] { return client->getMasterUuid() == cluster.serverUuid(1); }));
  EXPECT_TRUE(log.contains("  * master UUID changed from ??? to " + cluster.serverUuid(1)));
}

TEST(MasterTopologyTest, MalformedTopologiesFailTheFirstSession) {
  struct Case {
    const char* name;
    // Which part of the cluster sends the malformed topology; handed to script().
    const char* component;
    // 256 is one more than the accepted 255; 0 gives an empty list, in which the sending master
    // itself is absent.
    size_t servers;
    const char* text;
  } cases[] = {
      {"more servers than a client connects to", "advertiser", 256,
       "malformed topology: 256 servers listed, at most 255 accepted"},
      {"a server that does not list itself", "master", 0, ": no server listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCluster cluster;
    std::vector<HaClusterServer> servers(c.servers);
    for (size_t i = 0; i < servers.size(); ++i) {
      servers[i].uuid = "u" + std::to_string(i);
      servers[i].role = i == 0 ? HaNodeRole::kMaster : HaNodeRole::kShadow;
      servers[i].address = NetworkAddress(0x7f000001, static_cast<uint16_t>(1000 + i));
    }
    // Scripted before the client exists, so that its very first session meets this topology.
    cluster.script(4008, server::buildTopology(cluster.epoch(), servers).frame(), -1, false,
                   c.component);
    configureFor(cluster);
    MasterTestClient client;
    try {
      client->initialize();
      // FAIL returns from the test function, so a case without an exception also skips the cases
      // after it.
      FAIL() << "no exception";
    } catch (const MasterConnectionException& e) {
      // Searched for rather than compared, as the message may say more around it; the second text
      // starts in the middle of a sentence.
      EXPECT_NE(e.message().find(c.text), std::string::npos) << e.message();
    }
  }
}

TEST(MasterConnectionsFileTest, ListsMasterShadowsAndAdvertiser) {
  TestCluster::Options options;
  options.shadows = 2;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  MasterConnectionsFile file(*client);
  // The file can be built before the client connects: without connections its content is the
  // header alone. The same object shows the rows later, because each call generates the content
  // anew.
  EXPECT_EQ(file.generateContent(),
            "UUID    Address  Conn    Sess. ID  Role    Conn. status  Server status  \n");
  client->initialize();
  const std::string session = std::to_string(client->getSessionId());
  // The rows are compared with "Active", so every connection must have got that far. all_of also
  // holds for an empty list; the line count below rules that case out.
  ASSERT_TRUE(eventually([&] {
    auto views = client->recordViews();
    return std::all_of(views.begin(), views.end(), [](const MasterConnection::RecordView& v) {
      return v.state == ConnectionState::kActive;
    });
  }));
  std::vector<std::string> lines = splitLines(file.generateContent());
  // Header, master, two shadows and the advertiser.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(cells(lines[0]), (std::vector<std::string>{"UUID", "Address", "Conn", "Sess.", "ID",
                                                        "Role", "Conn.", "status", "Server",
                                                        "status"}));
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 1; i < 4; ++i) {
    rows.push_back(cells(lines[i]));
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::vector<std::string>> expected;
  for (int i = 0; i < 3; ++i) {
    // The shadows show the same session number as the master; the advertiser's row has 0 and no
    // role.
    expected.push_back({cluster.serverUuid(i), cluster.serverAddress(i).toString(), "Yes", session,
                        i == 0 ? "Master" : "Shadow", "Active", "In-Cluster", "Metadata"});
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(cells(lines[4]), (std::vector<std::string>{"-", cluster.advertiser().toString(), "Yes",
                                                        "0", "-", "Active", "In-Cluster",
                                                        "Topology"}));
  // Every cell is followed by two blanks, the last one too.
  for (const std::string& line : lines) {
    // On a line shorter than two characters the position wraps around and substr throws, which
    // fails the test as well.
    EXPECT_EQ(line.substr(line.size() - 2), "  ");
  }
}

TEST(MasterConnectionsFileTest, ServerTextsAreEscaped) {
  CapturedLog log;
  TestCluster::Options options;
  options.shadows = 1;
  TestCluster cluster(options);
  {
    // The name is changed before the client connects, so the client meets no other name for this
    // server. Its newline would split a table row in two and let a log line begin with "[ERROR]".
    std::lock_guard lock(cluster.core().state.mutex);
    cluster.core().state.servers[1].uuid = "evil\n[ERROR] forged";
  }
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  MasterConnectionsFile file(*client);
  ASSERT_TRUE(eventually(
      [&] { return file.generateContent().find("evil\\x0a[ERROR]") != std::string::npos; }));
  // Header, two servers and the advertiser; an unescaped newline would make it five.
  EXPECT_EQ(splitLines(file.generateContent()).size(), 4u);
  EXPECT_TRUE(log.contains("evil\\x0a[ERROR] forged"));
  for (const std::string& line : log.lines()) {
    // rfind with position 0 matches only at the start of the line, so the escaped text further
    // along a line is allowed.
    EXPECT_EQ(line.rfind("[ERROR] forged", 0), std::string::npos);
  }
  EXPECT_TRUE(log.errors().empty());
}

TEST(MasterConnectionsFileTest, NonHaMasterHasNoAdvertiserRow) {
  TestCluster::Options options;
  options.nonHa = true;
  TestCluster cluster(options);
  configureFor(cluster);
  MasterTestClient client;
  client->initialize();
  MasterConnectionsFile file(*client);
  std::vector<std::string> lines = splitLines(file.generateContent());
  ASSERT_EQ(lines.size(), 2u);
  // The row carries the address that configureFor gave the client: without HA, the master itself
  // answers there, and it is listed with its role and session.
  EXPECT_EQ(cells(lines[1]),
            (std::vector<std::string>{"non-HA", cluster.advertiser().toString(), "Yes",
                                      std::to_string(client->getSessionId()), "Master", "Active",
                                      "In-Cluster", "Metadata"}));
}

}  // namespace
}  // namespace lyr::test
