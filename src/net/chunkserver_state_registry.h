// ChunkserverStateRegistry: what the client knows about each chunk server (version reported by
// the master, whether connecting recently failed, and when). Thread-safe: the registry's mutex
// guards the map only; each ChunkserverState has its own mutex that users take for every read
// or change of its fields. States are never removed or moved: references stay valid until exit.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

#include "core/lyr_version.h"
#include "core/network_address.h"

namespace lyr {

struct ChunkserverState {
  std::mutex mutex;  // guards the three fields below
  LyrVersion version{};
  bool failed = false;
  // Creation time, then the time `failed` was last set.
  std::chrono::steady_clock::time_point timeStamp = std::chrono::steady_clock::now();
};

class ChunkserverStateRegistry {
 public:
  ChunkserverStateRegistry() = default;
  ChunkserverStateRegistry(const ChunkserverStateRegistry&) = delete;
  ChunkserverStateRegistry& operator=(const ChunkserverStateRegistry&) = delete;

  // The server's state, created on first use.
  ChunkserverState& get(const NetworkAddress& address);

 private:
  std::mutex mutex_;  // guards states_ (not the states)
  std::map<NetworkAddress, ChunkserverState> states_;
};

// The process-wide registry, created on first use.
ChunkserverStateRegistry& chunkserverStateRegistry();

}  // namespace lyr
