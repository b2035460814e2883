/*
 * Hands out idle sockets per address, oldest first, and opens a new one when none fits. put()
 * appends to an address's list, while get() and closeExpired() remove from its front. Since one
 * lifetime serves the whole pool, each list stays ordered by expiry.
 */
#include "net/connection_pool.h"

#include "core/logging.h"
#include "core/stats_registry.h"

namespace lyr {

namespace {

struct ConnectionPoolStats {
  StatsRegistry::Counter& getNew = StatsRegistry::instance().getCounter("ConnectionPool.get.new");
  StatsRegistry::Counter& getReused =
      StatsRegistry::instance().getCounter("ConnectionPool.get.reused");
  StatsRegistry::Counter& put = StatsRegistry::instance().getCounter("ConnectionPool.put");
  StatsRegistry::Counter& closedSockets =
      StatsRegistry::instance().getCounter("ConnectionPool.closed-sockets");

  static ConnectionPoolStats& instance() {
    static ConnectionPoolStats stats;
    return stats;
  }
};

// Creates the counters during static initialization, so they are registered before the pool is
// first used.
[[maybe_unused]] const ConnectionPoolStats& kBindStatsEarly = ConnectionPoolStats::instance();

// A pooled socket is fit for reuse only while the peer has neither sent anything nor hung up.
bool isQuiet(AprSocket& socket) noexcept {
  // A zero time-out polls without waiting. An error counts as not quiet, which also keeps
  // exceptions inside this noexcept function.
  try {
    return !socket.waitForRead(0);
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

ConnectionPool::ConnectionPool(std::chrono::nanoseconds lifetime, Clock& clock)
    : lifetime_(lifetime), clock_(clock) {}

AprSocket ConnectionPool::get(const NetworkAddress& address) {
  {
    MutexLock lock(mutex_);
    auto& list = entries_[address];
    while (!list.empty()) {
      PoolEntry& front = list.front();
      if (front.expiry.expired()) {
        list.pop_front();
        continue;
      }
      // The socket is moved out before pop_front(), which destroys the entry that `front` refers
      // to.
      AprSocket socket = std::move(front.socket);
      list.pop_front();
      if (!isQuiet(socket)) {
        LYR_LOG_DEBUG << "dropping pooled connection to " << address.toString()
                      << ": readable or closed while idle";
        continue;
      }
      ConnectionPoolStats::instance().getReused.fetch_add(1);
      return socket;
    }
  }
  AprSocket socket;
  socket.startConnecting(address);
  ConnectionPoolStats::instance().getNew.fetch_add(1);
  return socket;
}

void ConnectionPool::put(AprSocket& connection) {
  MutexLock lock(mutex_);
  LYR_ASSERT(connection.isConnected());
  LYR_ASSERT(connection.getRemoteAddress().port != 0 && connection.getRemoteAddress().ip != 0);
  // The address is read as the key before the entry's constructor empties `connection`.
  entries_[connection.getRemoteAddress()].emplace_back(std::move(connection), lifetime_, clock_);
  ConnectionPoolStats::instance().put.fetch_add(1);
}

void ConnectionPool::closeExpired() {
  MutexLock lock(mutex_);
  for (auto& [address, list] : entries_) {
    // Stopping at the first live entry is enough: with a 5 s lifetime and puts at 0, 1 and 2 s, a
    // call at 6.5 s removes two and keeps the third.
    while (!list.empty() && list.front().expiry.expired()) {
      list.pop_front();
      ConnectionPoolStats::instance().closedSockets.fetch_add(1);
    }
  }
}

size_t ConnectionPool::idleCount(const NetworkAddress& address) const {
  MutexLock lock(mutex_);
  auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.size();
}

ConnectionPool& chunkserverConnectionPool() {
  static ConnectionPool pool;
  return pool;
}

}  // namespace lyr
