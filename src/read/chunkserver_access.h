// ChunkserverAccess: the process-wide objects through which the read path reaches chunk servers:
// the connection pool, the registry of servers that recently failed, the limiter of extra
// connections and the clock that times failures. Readers take them as one value so that a test
// can hand in its own. Each member is thread-safe on its own terms; the references stay valid
// for the life of the process.
#pragma once

#include "core/clock.h"
#include "core/network_address.h"
#include "net/chunkserver_state_registry.h"
#include "net/connection_limiter.h"
#include "net/connection_pool.h"

namespace lyr {

struct ChunkserverAccess {
  ConnectionPool& pool;
  ChunkserverStateRegistry& registry;
  ConnectionLimiter& limiter;
  Clock& clock = defaultClock();

  // The process-wide objects.
  static ChunkserverAccess processWide();

  // Records that the server could not be reached (failed, time stamp now): new stripe readers
  // avoid it for a while.
  void markFailed(const NetworkAddress& address) const;
  // Records that a connection to the server succeeded; the time stamp stays.
  void clearFailed(const NetworkAddress& address) const;
};

}  // namespace lyr
