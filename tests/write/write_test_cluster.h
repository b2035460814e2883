// A test cluster for the write path: a master and chunk servers in this process, a MasterClient
// with a session, the client's configuration with every default of the command line (changed
// per test through command-line options and `adjust`), files created with a chunk layout, and
// the bytes a file holds as the chunk servers store them. One test thread drives it; the session
// is closed before the cluster stops.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "master/master_client.h"
#include "tests/cluster/chunk_layout.h"
#include "tests/cluster/test_cluster.h"

namespace lyr::test {

class WriteTestCluster {
 public:
  struct Options {
    int chunkServers = 6;
    uint8_t chunkSizeBits = 20;          // 1 MiB chunks of 16 blocks
    std::vector<std::string> arguments{};  // command-line options, e.g. "--writeback-threads=1"
    std::function<void(Configuration&)> adjust;
    int shadows = 0;  // shadow masters, for tests of a change of master
  };

  WriteTestCluster() : WriteTestCluster(Options{}) {}
  explicit WriteTestCluster(Options options);
  ~WriteTestCluster();
  WriteTestCluster(const WriteTestCluster&) = delete;
  WriteTestCluster& operator=(const WriteTestCluster&) = delete;

  TestCluster& cluster() { return *cluster_; }
  ClusterCore& core() { return cluster_->core(); }
  MasterClient& master() { return *master_; }
  // Another client's session at the same master (the caller closes it before the cluster goes).
  std::unique_ptr<MasterClient> newSession();
  uint64_t chunkSize() const { return uint64_t{1} << chunkSizeBits_; }

  // A new regular file in the root whose chunks take `layout`.
  uint32_t newFile(const std::string& name, const ChunkLayout& layout);
  uint64_t fileLength(uint32_t inode);
  // The file's bytes up to its length, as its chunks' data parts (or first copies) hold them.
  std::vector<uint8_t> fileData(uint32_t inode);
  // Problems of the file's chunks: parity that disagrees with the data or was never written,
  // differing copies.
  std::vector<std::string> parityProblems(uint32_t inode);

 private:
  uint8_t chunkSizeBits_;
  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<MasterClient> master_;
};

// Publishes a client configuration with every command-line default, changed by `arguments`
// (e.g. "--writeback-threads=1"); returns it for further changes.
Configuration& installConfiguration(const std::vector<std::string>& arguments = {});

// `size` bytes from a seeded generator.
std::vector<uint8_t> randomBytes(size_t size, uint32_t seed);

}  // namespace lyr::test
