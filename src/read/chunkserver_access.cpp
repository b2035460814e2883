#include "read/chunkserver_access.h"

#include <mutex>

namespace lyr {

ChunkserverAccess ChunkserverAccess::processWide() {
  return {chunkserverConnectionPool(), chunkserverStateRegistry(), ConnectionLimiter::instance(),
          defaultClock()};
}

void ChunkserverAccess::markFailed(const NetworkAddress& address) const {
  ChunkserverState& state = registry.get(address);
  std::lock_guard lock(state.mutex);
  state.failed = true;
  state.timeStamp = steadyTimePoint(clock.now());
}

void ChunkserverAccess::clearFailed(const NetworkAddress& address) const {
  ChunkserverState& state = registry.get(address);
  std::lock_guard lock(state.mutex);
  state.failed = false;
}

}  // namespace lyr
