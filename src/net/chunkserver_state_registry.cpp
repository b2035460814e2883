/*
 * Finds or creates a server's state under the map's mutex; map nodes never move, so the returned
 * reference outlives the lock.
 */
#include "net/chunkserver_state_registry.h"

namespace lyr {

ChunkserverState& ChunkserverStateRegistry::get(const NetworkAddress& address) {
  MutexLock lock(mutex_);
  return states_[address];
}

ChunkserverStateRegistry& chunkserverStateRegistry() {
  static ChunkserverStateRegistry registry;
  return registry;
}

}  // namespace lyr
