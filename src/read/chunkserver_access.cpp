/*
 * Bundles the process-wide connection objects, and sets or clears a server's failed mark under
 * that registry entry's lock.
 */
#include "read/chunkserver_access.h"

namespace lyr {

ChunkserverAccess ChunkserverAccess::processWide() {
  return {chunkserverConnectionPool(), chunkserverStateRegistry(), ConnectionLimiter::instance(),
          defaultClock()};
}

void ChunkserverAccess::markFailed(const NetworkAddress& address) const {
  ChunkserverState& state = registry.get(address);
  MutexLock lock(state.mutex);
  state.failed = true;
  // The chooser subtracts this stamp from its own clock's time, so both need the same clock.
  state.timeStamp = steadyTimePoint(clock.now());
}

void ChunkserverAccess::clearFailed(const NetworkAddress& address) const {
  ChunkserverState& state = registry.get(address);
  MutexLock lock(state.mutex);
  state.failed = false;
}

}  // namespace lyr
