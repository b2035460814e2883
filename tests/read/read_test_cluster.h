// A test cluster with chunk servers and a MasterClient session at it, for the read-path tests:
// the client configuration with the read options at their defaults (adjustable), files written
// straight into the cluster's chunk store in any layout, and chunk-server access objects of the
// test's own (connection pool, server registry, a generous connection limiter), so that tests do
// not share state through the process-wide ones. One test thread drives it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "read/chunkserver_access.h"
#include "tests/cluster/chunk_parity.h"
#include "tests/cluster/test_cluster.h"
#include "tests/master/master_client_test_util.h"

namespace lyr::test {

// The read options at their defaults, as the option table sets them.
inline void setReadDefaults(Configuration& config) {
  config.minReadWindow = 4;
  config.maxReadWindow = 16;
  config.readWindowCoefficient = 0.75;
  config.readWindowExponent = 0.631;
  config.maxStreamsPerDescriptor = 5;
  config.readRequestsToRemember = 15;
  config.prefetchMinRequestSize = DataAmount(1 << 20);
  config.prefetchMaxRequestSize = DataAmount(100 << 20);
  config.requestTimeout = std::chrono::seconds(30);
  config.csConnectTimeout = std::chrono::milliseconds(10);
  config.csReadTimeout = std::chrono::milliseconds(30);
  config.csHardReadTimeout = std::chrono::seconds(2);
  config.csTcpRto = std::chrono::milliseconds(50);
  config.maxRushFetchConnectionsPerSecond = 10;
  config.maxRushFetchConnectionsBurst = 500;
  config.checkReadCrc = true;
  config.stripePrefetchThreads = 5;
  config.prefetchFiles = 7;
  config.prefetchPatterns = "//";
  config.prefetchEagerly = false;
}

// Time-outs so long that a loaded machine never sets off an extra-part read, an extra
// connection or a reconnect: every block comes from the location the reader chose first, over
// its first connection, for tests that check where and how often blocks were asked for.
inline void setPatientTimeouts(Configuration& config) {
  config.csConnectTimeout = std::chrono::seconds(10);
  config.csReadTimeout = std::chrono::seconds(10);
  config.csHardReadTimeout = std::chrono::seconds(20);
  config.csTcpRto = std::chrono::seconds(10);
}

inline std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// A fault on every chunk server, chunk, part and block, until removed.
inline ChunkFaultRule faultRule(ChunkFaultKind kind, LyrStatus status = LyrStatus::kIoError) {
  ChunkFaultRule rule;
  rule.kind = kind;
  rule.status = status;
  return rule;
}

class ReadTestCluster {
 public:
  struct Options {
    int chunkServers = 6;
    uint8_t chunkSizeBits = 20;  // 1 MiB chunks: 16 blocks
    std::function<void(Configuration&)> adjust;
  };
  static Options servers(int count, uint8_t chunkSizeBits = 20) {
    Options options;
    options.chunkServers = count;
    options.chunkSizeBits = chunkSizeBits;
    return options;
  }

  ReadTestCluster() : ReadTestCluster(Options{}) {}
  explicit ReadTestCluster(Options options)
      : chunkSizeBits_(options.chunkSizeBits),
        cluster_(clusterOptions(options)),
        client_(cluster_,
                [&](Configuration& config) {
                  setReadDefaults(config);
                  if (options.adjust) options.adjust(config);
                }),
        limiter_(1000, 1000) {
    for (int i = 0; i < options.chunkServers; ++i) cluster_.core().chunkServers.add();
    client_.start();
  }

  TestCluster& cluster() { return cluster_; }
  ChunkServers& servers() { return cluster_.core().chunkServers; }
  MasterClient& master() { return *client_; }
  uint64_t chunkSize() const { return uint64_t{1} << chunkSizeBits_; }
  ChunkserverAccess access() { return {pool_, registry_, limiter_}; }
  ChunkserverStateRegistry& registry() { return registry_; }
  ConnectionPool& pool() { return pool_; }

  // A new file at the root holding `data`, its chunks in `layout` (parity computed).
  uint32_t createFile(const std::string& name, const ChunkLayout& layout,
                      const std::vector<uint8_t>& data) {
    ClusterCore& core = cluster_.core();
    auto entry = core.namespaceModel.mknod(rootIdentity(), NamespaceModel::kRootInode, name, 'f',
                                           0644, 0, 0);
    EXPECT_TRUE(entry.ok()) << name;
    const uint32_t inode = entry.value.inode;
    core.chunkModel.setLayout(inode, layout);
    for (uint64_t start = 0; start < data.size(); start += chunkSize()) {
      const uint32_t chunkIndex = static_cast<uint32_t>(start / chunkSize());
      const size_t length = std::min<uint64_t>(chunkSize(), data.size() - start);
      auto write = core.chunkModel.writeChunk(inode, chunkIndex, 0);
      EXPECT_TRUE(write.ok());
      auto record = core.chunkModel.chunk(inode, chunkIndex);
      storeChunk(servers().store(), write.value.chunkId, write.value.chunkVersion, layout,
                 record->servers, std::span(data).subspan(start, length));
      EXPECT_EQ(core.chunkModel.writeChunkEnd(write.value.chunkId, write.value.lockId, inode,
                                              start + length, false),
                LyrStatus::kOk);
    }
    return inode;
  }

  ChunkRecord chunk(uint32_t inode, uint32_t chunkIndex) {
    return *cluster_.core().chunkModel.chunk(inode, chunkIndex);
  }
  // The chunk server holding `part` of the chunk.
  int serverOf(uint32_t inode, uint32_t chunkIndex, ChunkPart part) {
    ChunkRecord record = chunk(inode, chunkIndex);
    std::vector<ChunkPart> parts = record.layout.parts();
    auto it = std::find(parts.begin(), parts.end(), part);
    EXPECT_NE(it, parts.end());
    return record.servers[it - parts.begin()];
  }

 private:
  static TestCluster::Options clusterOptions(const Options& options) {
    TestCluster::Options cluster;
    cluster.chunkSizeBits = options.chunkSizeBits;
    return cluster;
  }

  uint8_t chunkSizeBits_ = 20;
  TestCluster cluster_;
  ClientOf client_;
  ConnectionPool pool_;
  ChunkserverStateRegistry registry_;
  ConnectionLimiter limiter_;
};

}  // namespace lyr::test
