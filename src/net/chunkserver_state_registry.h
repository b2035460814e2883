// ChunkserverStateRegistry: what the client knows about each chunk server (version reported by
// the master, whether connecting recently failed, and when). Thread-safe: the registry's mutex
// guards the map only; each ChunkserverState has its own mutex that users take for every read
// or change of its fields. States are never removed or moved: references stay valid until exit.
#pragma once

#include <chrono>
#include <map>

#include "core/lyr_version.h"
#include "core/network_address.h"
#include "core/thread_annotations.h"

namespace lyr {

struct ChunkserverState {
  Mutex mutex;
  LyrVersion version LYR_GUARDED_BY(mutex){};
  bool failed LYR_GUARDED_BY(mutex) = false;
  // Creation time, then the time `failed` was last set.
  std::chrono::steady_clock::time_point timeStamp LYR_GUARDED_BY(mutex) =
      std::chrono::steady_clock::now();
};

class ChunkserverStateRegistry {
 public:
  ChunkserverStateRegistry() = default;
  ChunkserverStateRegistry(const ChunkserverStateRegistry&) = delete;
  ChunkserverStateRegistry& operator=(const ChunkserverStateRegistry&) = delete;

  // The server's state, created on first use.
  ChunkserverState& get(const NetworkAddress& address);

 private:
  Mutex mutex_;  // guards the map, not the states
  std::map<NetworkAddress, ChunkserverState> states_ LYR_GUARDED_BY(mutex_);
};

// The process-wide registry, created on first use.
ChunkserverStateRegistry& chunkserverStateRegistry();

}  // namespace lyr
