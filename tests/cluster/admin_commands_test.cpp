// The admin interface's commands against an in-process cluster.
#include "tests/cluster/admin_commands.h"

#include <gtest/gtest.h>

namespace lyr::test {
namespace {

// Runs the commands in order against one cluster, so each expected reply depends on the lines
// before it: the second "demote" fails because the first left no master, and "promote 1" restores
// one. Inserting or moving a line can change later replies and the final checks.
TEST(AdminCommandsTest, RepliesAndEffects) {
  TestCluster::Options options;
  // Two shadows make "promote 2" and "shadow2" valid, while 9 and 7 name no server.
  options.shadows = 2;
  TestCluster cluster(options);
  struct Case {
    const char* line;
    const char* reply;
  };
  // Faults and scripts share one sequence of ids: the first script gets 3 although fault 2 was
  // just cleared. No client connects, so "sessions" and "packets 1" list nothing.
  const Case cases[] = {
      {"chunk-size-bits 17", "ok"},
      {"version shadow2 5.11.0", "ok"},
      {"version advertiser 2.10.0", "ok"},
      {"promote 2", "ok"},
      {"push-topology", "ok"},
      {"push-topology 1", "ok"},
      {"fault master 4005 error 57 uses 1", "ok 1"},
      {"fault any any delay 5", "ok 2"},
      {"clear-fault 2", "ok"},
      {"script master 1234 000004d30000000900000000000000000007 uses 2", "ok 3"},
      {"script shadow1 1234 000004d3 raw", "ok 4"},
      {"clear-faults", "ok"},
      {"sessions", "ok"},
      {"packets 1", "ok"},
      {"demote", "ok"},
      {"demote", "error no server holds the master role"},
      {"restart-master", "error no server holds the master role"},
      {"promote 1", "ok"},
      {"restart-master keep-sessions", "ok"},
      {"", "error empty command"},
      {"nonsense", "error unknown command: nonsense"},
      {"promote 9", "error no metadata server 9"},
      {"chunk-size-bits 256", "error bad number: 256"},
      {"chunk-size-bits -1", "error bad number: -1"},
      {"version master 5.13", "error bad version: 5.13"},
      {"version shadow7 5.13.1", "error no metadata server 7"},
      {"fault master any explode", "error unknown fault kind: explode"},
      {"fault master any script", "error use the script command"},
      {"fault master any error 300", "error a status is one byte"},
      {"script master 1234 0g", "error bad hex digits: 0g"},
      {"script master 1234 000", "error odd number of hex digits"},
      {"push 1 0000000000000000", "error session 1 has no connection to the master"},
      {"restart-master now", "error unexpected argument: now"},
  };
  for (const Case& c : cases) {
    // Names the command in a failure message, as all cases share one expectation.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(runAdminCommand(cluster, c.line), c.reply);
  }
  // "promote 1" is the last successful change of role; the failing commands after it must leave it
  // alone.
  EXPECT_EQ(cluster.masterIndex(), 1);
  EXPECT_EQ(cluster.epoch(), 5u);  // from 1: two promotions, a demotion and one new topology
}

}  // namespace
}  // namespace lyr::test
