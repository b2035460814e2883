// The write cache through chunk-server and master trouble, against the test cluster: a chunk
// server killed and restarted mid-write, a slow chunk server, the master connection lost while
// chunks are locked. Every case must end with the file's bytes intact and its parity right.
#include <gtest/gtest.h>

#include <thread>

#include "tests/master/master_test_client.h"
#include "tests/write/write_test_cluster.h"
#include "write/write_cache.h"

namespace lyr::test {
namespace {

const auto kDeadline = std::chrono::seconds(30);
constexpr uint32_t kWriteLock = 1434;
constexpr uint32_t kWriteEnd = 1436;

struct LayoutCase {
  const char* name;
  ChunkLayout layout;
};

class WriteCacheFaultsTest : public ::testing::TestWithParam<LayoutCase> {
 protected:
  // Writes `data` in 64 KiB pieces, running `trouble` once half of it is buffered, then waits
  // for everything to be written and checks the file.
  void writeThrough(const std::function<void(uint32_t inode)>& trouble,
                    const std::string& name = "f") {
    const uint32_t inode = cluster_.newFile(name, GetParam().layout);
    const auto data = randomBytes(3 * cluster_.chunkSize() / 2, 1);
    WriteCache::WriteHandle* handle = cache_.createWriteHandle(inode, "/" + name);
    for (uint64_t offset = 0; offset < data.size(); offset += kLyrBlockSize) {
      if (offset == data.size() / 2) {
        trouble(inode);
      }
      cache_.write(handle, offset, kLyrBlockSize, data.data() + offset, Deadline(kDeadline));
    }
    EXPECT_FALSE(cache_.flush(handle, SyncMode::kWait));
    cache_.releaseWriteHandle(handle);
    EXPECT_TRUE(cluster_.fileData(inode) == data);
    EXPECT_EQ(cluster_.parityProblems(inode), std::vector<std::string>{});
  }

  // A server that holds the file's first chunk, once the chunk exists.
  int serverOfFirstChunk(uint32_t inode) {
    EXPECT_TRUE(eventually([&] { return cluster_.core().chunkModel.chunk(inode, 0).has_value(); }));
    return cluster_.core().chunkModel.chunk(inode, 0)->servers.back();
  }

  WriteTestCluster cluster_;
  WriteCache cache_{cluster_.master()};
};

TEST_P(WriteCacheFaultsTest, AChunkServerKilledAndRestarted) {
  int killed = -1;
  std::thread restarter;
  writeThrough([&](uint32_t inode) {
    killed = serverOfFirstChunk(inode);
    cluster_.core().chunkServers.server(killed).kill();
    restarter = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      cluster_.core().chunkServers.server(killed).restart();
    });
  });
  restarter.join();
}

TEST_P(WriteCacheFaultsTest, ASlowChunkServer) {
  writeThrough([&](uint32_t inode) {
    cluster_.core()
        .chunkServers.server(serverOfFirstChunk(inode))
        .setSlow(0, std::chrono::milliseconds(30));
  });
}

TEST_P(WriteCacheFaultsTest, TheMasterConnectionLostWhileChunksAreLocked) {
  writeThrough([&](uint32_t) { cluster_.cluster().restartMaster(true); });
}

// The master carries out a lock or unlock and the connection breaks before its reply arrives:
// the client never learns the lock id it was given, or that its unlock went through.
TEST_P(WriteCacheFaultsTest, TheMasterConnectionLostBeforeALockOrUnlockReply) {
  for (const uint32_t type : {kWriteLock, kWriteEnd}) {
    SCOPED_TRACE(type);
    writeThrough(
        [&](uint32_t) {
          FaultRule rule;
          rule.type = type;
          rule.kind = FaultKind::kDropReply;
          rule.uses = 1;
          cluster_.cluster().faults().add(rule);
        },
        "f" + std::to_string(type));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WriteCacheFaultsTest,
                         ::testing::Values(LayoutCase{"TwoCopies", ChunkLayout::plainCopies(2)},
                                           LayoutCase{"Ec2Plus1", ChunkLayout::erasure(2, 1)},
                                           LayoutCase{"Ec3Plus2", ChunkLayout::erasure(3, 2)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lyr::test
