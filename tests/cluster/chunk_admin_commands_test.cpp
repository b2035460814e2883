/*
 * Drives the admin interface by text against a TestCluster and checks the answer line together
 * with what it did to the chunk servers, the chunk model and the wire. The first test is one
 * running story: servers, file, layout and chunk are made first, and the counter checks add up the
 * traffic of the steps before them, so inserting a read or write changes later numbers. The second
 * feeds malformed lines to a cluster to which no chunk server was added.
 */
#include "tests/cluster/chunk_admin_commands.h"

#include <gtest/gtest.h>

#include "tests/cluster/admin_commands.h"
#include "tests/cluster/chunk_test_client.h"

namespace lyr::test {
namespace {

// A search limited to position 0 can match at the start and nowhere else.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(ChunkAdminCommandsTest, CommandsReachTheChunkServersAndTheModel) {
  TestCluster cluster;
  std::string added = runAdminCommand(cluster, "chunkservers 3");
  ASSERT_TRUE(startsWith(added, "ok ")) << added;
  EXPECT_EQ(cluster.core().chunkServers.count(), 3);
  EXPECT_EQ(added, "ok " + std::to_string(cluster.core().chunkServers.address(0).port) + " " +
                       std::to_string(cluster.core().chunkServers.address(1).port) + " " +
                       std::to_string(cluster.core().chunkServers.address(2).port));

  // The commands take the inode number, so the file is made in the model first. The layout is set
  // before writeChunk, and the chunk then reports it.
  uint32_t inode = cluster.core().namespaceModel.mknod(rootIdentity(), 1, "f", 'f', 0644, 0, 0).value.inode;
  EXPECT_EQ(runAdminCommand(cluster, "layout " + std::to_string(inode) + " ec:2+1"), "ok");
  ASSERT_TRUE(cluster.core().chunkModel.writeChunk(inode, 0, 0).ok());
  auto chunk = *cluster.core().chunkModel.chunk(inode, 0);
  // The fields are chunk index 0, the chunk id, version 1 and the layout. The reads and writes
  // below send that same version 1.
  EXPECT_EQ(runAdminCommand(cluster, "chunks " + std::to_string(inode)),
            "ok 0:" + std::to_string(chunk.chunkId) + ":1:ec:2+1");

  // A fault set by text shows on the wire.
  std::string fault = runAdminCommand(cluster, "chunk-fault error-status server 1 status 8 uses 1");
  ASSERT_TRUE(startsWith(fault, "ok ")) << fault;
  // Parts count from zero here and from one in text: this is ec_stripe_2_data_2, held by server 1.
  ChunkPart part = ChunkPart::erasureData(2, 1);
  int server = chunk.servers[1];
  EXPECT_EQ(server, 1);
  auto result = ChunkTestClient(cluster.core().chunkServers.address(server)).read(chunk.chunkId, 1, part, 0, 1);
  EXPECT_EQ(result.status, LyrStatus::kChunkLost);

  // This changes a data part in the store and leaves the parity part as it was, so the two no
  // longer agree.
  cluster.core().chunkServers.store().writeBlock({server, chunk.chunkId, part}, 0, 0, std::vector<uint8_t>(10, 1));
  std::string check = runAdminCommand(cluster, "verify-parity " + std::to_string(chunk.chunkId));
  EXPECT_TRUE(startsWith(check, "error ")) << check;
  EXPECT_NE(check.find("ec_stripe_2_parity_1"), std::string::npos) << check;

  // The block was sent before the error status, so it counts. The direct store write above passed
  // through no connection and adds nothing.
  EXPECT_EQ(runAdminCommand(cluster, "chunk-counters 1"),
            "ok connections=1 blocks-sent=1 blocks-written=0 requests=1 crc-reports=0 "
            "write-inits=0 write-requests=0 write-bytes=0");
  // Writes count their messages and the data bytes they carried: a partial block and a whole one.
  const ChunkPart written = ChunkPart::erasureData(2, 0);
  ASSERT_EQ(chunk.servers[0], 0);
  // Id 0 answers the opening of the write, ids 1 and 2 the blocks. The bytes are 10 + 65536 =
  // 65546.
  auto statuses = ChunkTestClient(cluster.core().chunkServers.address(0))
                      .write(chunk.chunkId, 1, written, {},
                             {{0, std::vector<uint8_t>(10, 7)}, {1, std::vector<uint8_t>(65536, 1)}});
  EXPECT_EQ(statuses, (std::map<uint32_t, LyrStatus>{
                          {0, LyrStatus::kOk}, {1, LyrStatus::kOk}, {2, LyrStatus::kOk}}));
  // The writeEnd that follows gets no answer, so the total of requests is not waited for.
  const std::string counted = runAdminCommand(cluster, "chunk-counters 0");
  EXPECT_TRUE(startsWith(counted, "ok connections=1 blocks-sent=0 blocks-written=2 ")) << counted;
  EXPECT_TRUE(counted.ends_with(" write-inits=1 write-requests=2 write-bytes=65546")) << counted;
  EXPECT_EQ(runAdminCommand(cluster, "chunkserver 2 kill"), "ok");
  EXPECT_FALSE(cluster.core().chunkServers.server(2).running());
  EXPECT_EQ(runAdminCommand(cluster, "chunkserver 2 restart"), "ok");
  EXPECT_EQ(runAdminCommand(cluster, "chunkserver 1 hang"), "ok");
  EXPECT_TRUE(cluster.core().chunkServers.server(1).hungSince().has_value());
  EXPECT_EQ(runAdminCommand(cluster, "chunkserver 1 resume"), "ok");
  EXPECT_FALSE(cluster.core().chunkServers.server(1).hungSince().has_value());
  EXPECT_EQ(runAdminCommand(cluster, "parts " + std::to_string(inode) + " 0"),
            "ok ec_stripe_2_data_1@0 ec_stripe_2_data_2@1 ec_stripe_2_parity_1@2");
  EXPECT_EQ(runAdminCommand(cluster, "locations all reverse drop ec_stripe_2_data_1 duplicate standard"), "ok");
  EXPECT_EQ(runAdminCommand(cluster, "clear-chunk-faults"), "ok");
}

TEST(ChunkAdminCommandsTest, BadArgumentsAreErrors) {
  TestCluster cluster;
  for (const char* line : {"chunk-fault bogus", "chunk-fault delay-block server", "layout 5 ec:1+1",
                           "chunkserver 9 kill", "chunkserver 0", "locations 3 drop ec_stripe_2_data_3",
                           "corrupt-block 0 1 standard 0 0", "chunkservers many", "parts 99 0"}) {
    SCOPED_TRACE(line);
    // The command after the stream operator runs again only when the check fails.
    EXPECT_TRUE(startsWith(runAdminCommand(cluster, line), "error ")) << runAdminCommand(cluster, line);
  }
}

}  // namespace
}  // namespace lyr::test
