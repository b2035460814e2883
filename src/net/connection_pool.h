// ConnectionPool: idle, connected chunk-server sockets kept per address for a few seconds, so
// the next block reader or writer for that server reuses the connection. Thread-safe: one mutex
// guards the map and its lists; it is released before a new connect is issued.
// Block readers and writers give sockets back through releaseConnection (connection_release.h),
// which pools only a socket with nothing left unread or unsent on it; get() drops a pooled
// socket that has become readable or hung up (bytes nobody asked for, or a closed peer).
// get() throws SocketException when a new connect fails at once. Lifetimes are measured on the
// clock given at construction (the steady clock by default).
// Counters: "ConnectionPool.get.new", "ConnectionPool.get.reused", "ConnectionPool.put",
// "ConnectionPool.closed-sockets".
#pragma once

#include <chrono>
#include <deque>
#include <map>

#include "core/deadline.h"
#include "core/network_address.h"
#include "core/stats_countable.h"
#include "core/thread_annotations.h"
#include "net/apr_socket.h"

namespace lyr {

class ConnectionPool {
 public:
  static constexpr std::chrono::nanoseconds kDefaultLifetime = std::chrono::seconds(5);

  explicit ConnectionPool(std::chrono::nanoseconds lifetime = kDefaultLifetime,
                          Clock& clock = defaultClock());
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A pooled connected socket, or a new socket whose non-blocking connect has started.
  AprSocket get(const NetworkAddress& address);
  // Moves a connected socket into the pool (the caller's object is left empty).
  void put(AprSocket& connection);
  // Closes every pooled socket whose lifetime has passed.
  void closeExpired();
  // Idle sockets held for an address (for tests and the statistics).
  size_t idleCount(const NetworkAddress& address) const;

 private:
  struct PoolEntry : StatsCountable<PoolEntry> {
    static std::string typeName() { return "ConnectionPool::PoolEntry"; }
    PoolEntry(AprSocket socket, std::chrono::nanoseconds lifetime, Clock& clock)
        : socket(std::move(socket)), expiry(lifetime, clock) {}
    AprSocket socket;
    Deadline expiry;
  };

  const std::chrono::nanoseconds lifetime_;
  Clock& clock_;
  mutable Mutex mutex_;
  std::map<NetworkAddress, std::deque<PoolEntry>> entries_ LYR_GUARDED_BY(mutex_);
};

// The process-wide pool, created on first use.
ConnectionPool& chunkserverConnectionPool();

}  // namespace lyr
