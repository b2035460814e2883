/*
 * Maps a session id to weak references, so the table never keeps a connection alive. Adding and
 * removing sweep out expired entries; a lookup turns the usable ones into shared pointers, and
 * sending works on that snapshot after the lookup has released the mutex.
 */
#include "tests/cluster/session_connections.h"

#include <algorithm>

#include "tests/cluster/server_session.h"

namespace lyr::test {

void SessionConnections::add(uint32_t sessionId, const std::shared_ptr<ServerSession>& connection) {
  std::lock_guard lock(mutex_);
  auto& list = connections_[sessionId];
  std::erase_if(list, [](const std::weak_ptr<ServerSession>& c) { return c.expired(); });
  list.push_back(connection);
}

bool SessionConnections::remove(uint32_t sessionId, const ServerSession& connection) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(sessionId);
  if (it == connections_.end()) return false;
  // Stays true unless the sweep meets another open connection to the same server. Connections to
  // the advertiser or to other servers stay listed but do not count.
  bool last = true;
  std::erase_if(it->second, [&](const std::weak_ptr<ServerSession>& weak) {
    auto c = weak.lock();
    if (!c || c.get() == &connection) return true;
    if (!c->finished() && !c->onAdvertiser() && c->serverIndex() == connection.serverIndex()) {
      last = false;
    }
    return false;
  });
  if (it->second.empty()) connections_.erase(it);
  return last;
}

std::vector<std::shared_ptr<ServerSession>> SessionConnections::of(uint32_t sessionId,
                                                                   int serverIndex) const {
  std::vector<std::shared_ptr<ServerSession>> result;
  std::lock_guard lock(mutex_);
  auto it = connections_.find(sessionId);
  if (it == connections_.end()) return result;
  for (const auto& weak : it->second) {
    auto c = weak.lock();
    if (c && !c->finished() && !c->onAdvertiser() && c->serverIndex() == serverIndex) {
      result.push_back(std::move(c));
    }
  }
  return result;
}

size_t SessionConnections::send(uint32_t sessionId, int serverIndex,
                                const NetworkPacket& packet) const {
  size_t sent = 0;
  for (const auto& connection : of(sessionId, serverIndex)) {
    // A connection inside TLS is skipped and not counted, so the result can be lower than the
    // number of connections found.
    if (!connection->inTls() && connection->send(packet)) ++sent;
  }
  return sent;
}

}  // namespace lyr::test
