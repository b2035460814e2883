/*
 * Owns the test cluster's chunk servers and hands each one the shared store, the shared faults and
 * the current blocks-per-chunk figure. Servers are appended under mutex_, so an index is a
 * position in servers_ and stays fixed.
 */
#include "tests/cluster/chunk_servers.h"

#include <stdexcept>
#include <string>

namespace lyr::test {

ChunkServers::ChunkServers(int count, uint8_t chunkSizeBits) : blocksPerChunk_(0) {
  // Comes first because add() passes the figure set here to each new server.
  setChunkSizeBits(chunkSizeBits);
  for (int i = 0; i < count; ++i) add();
}

ChunkServers::~ChunkServers() {
  std::lock_guard lock(mutex_);
  for (auto& server : servers_) server->kill();
}

int ChunkServers::add(uint16_t port) {
  std::lock_guard lock(mutex_);
  int index = static_cast<int>(servers_.size());
  servers_.push_back(std::make_unique<ChunkServer>(index, store_, faults_, blocksPerChunk_, port));
  return index;
}

int ChunkServers::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(servers_.size());
}

ChunkServer& ChunkServers::server(int index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int>(servers_.size())) {
    throw std::out_of_range("no chunk server " + std::to_string(index));
  }
  return *servers_[index];
}

// Takes no lock itself: server() locks mutex_, which is not recursive.
NetworkAddress ChunkServers::address(int index) const {
  return const_cast<ChunkServers*>(this)->server(index).address();
}

std::vector<NetworkAddress> ChunkServers::addresses() const {
  std::lock_guard lock(mutex_);
  std::vector<NetworkAddress> result;
  for (const auto& server : servers_) result.push_back(server->address());
  return result;
}

std::optional<int> ChunkServers::indexOf(const NetworkAddress& address) const {
  std::lock_guard lock(mutex_);
  for (const auto& server : servers_) {
    if (server->address() == address) return server->index();
  }
  return std::nullopt;
}

void ChunkServers::setChunkSizeBits(uint8_t bits) {
  if (bits < 16 || bits > 31) throw std::invalid_argument("chunk size of 2^" + std::to_string(bits) + " bytes");
  // Blocks are 2^16 bytes, so 26 bits give 2^10 = 1024 blocks. Set before locking, so a concurrent
  // add() either reads the new figure or has its server updated by the loop.
  blocksPerChunk_ = 1u << (bits - 16);
  std::lock_guard lock(mutex_);
  for (auto& server : servers_) server->setBlocksPerChunk(blocksPerChunk_);
}

}  // namespace lyr::test
