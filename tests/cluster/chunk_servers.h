// The chunk servers of one test cluster: any number of ChunkServers, each on its own port of
// 127.0.0.1, sharing one ChunkStore (keyed by server index) and one set of ChunkFaults.
// Thread-safe; servers are only added, never removed, so references stay valid until the
// destructor, which stops every server. Throws std::out_of_range for an unknown index.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/network_address.h"
#include "tests/cluster/chunk_faults.h"
#include "tests/cluster/chunk_parity.h"
#include "tests/cluster/chunk_server.h"
#include "tests/cluster/chunk_store.h"

namespace lyr::test {

class ChunkServers {
 public:
  static constexpr uint8_t kDefaultChunkSizeBits = 26;

  explicit ChunkServers(int count = 0, uint8_t chunkSizeBits = kDefaultChunkSizeBits);
  ~ChunkServers();
  ChunkServers(const ChunkServers&) = delete;
  ChunkServers& operator=(const ChunkServers&) = delete;

  // Starts one more server (port 0: any free port); returns its index.
  int add(uint16_t port = 0);
  int count() const;
  ChunkServer& server(int index);
  NetworkAddress address(int index) const;
  std::vector<NetworkAddress> addresses() const;
  std::optional<int> indexOf(const NetworkAddress& address) const;

  ChunkStore& store() { return store_; }
  ChunkFaults& faults() { return faults_; }
  ParityCheck verifyParity(uint64_t chunkId) const { return lyr::test::verifyParity(store_, chunkId); }

  void setChunkSizeBits(uint8_t bits);
  uint32_t blocksPerChunk() const { return blocksPerChunk_; }

 private:
  ChunkStore store_;
  ChunkFaults faults_;
  std::atomic<uint32_t> blocksPerChunk_;
  mutable std::mutex mutex_;  // guards servers_
  std::vector<std::unique_ptr<ChunkServer>> servers_;
};

}  // namespace lyr::test
