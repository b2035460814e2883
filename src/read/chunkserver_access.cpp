#include "read/chunkserver_access.h"

#include <chrono>
#include <mutex>

namespace lyr {

ChunkserverAccess ChunkserverAccess::processWide() {
  return {chunkserverConnectionPool(), chunkserverStateRegistry(), ConnectionLimiter::instance()};
}

void ChunkserverAccess::markFailed(const NetworkAddress& address) const {
  ChunkserverState& state = registry.get(address);
  std::lock_guard lock(state.mutex);
  state.failed = true;
  state.timeStamp = std::chrono::steady_clock::now();
}

void ChunkserverAccess::clearFailed(const NetworkAddress& address) const {
  ChunkserverState& state = registry.get(address);
  std::lock_guard lock(state.mutex);
  state.failed = false;
}

}  // namespace lyr
