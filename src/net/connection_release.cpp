#include "net/connection_release.h"

namespace lyr {

namespace {

bool poolOrClose(ConnectionPool& pool, AprSocket& socket, bool idle) {
  if (idle && socket.isConnected()) {
    pool.put(socket);
    return true;
  }
  socket = AprSocket();
  return false;
}

}  // namespace

bool releaseConnection(ConnectionPool& pool, AprSocket& socket, const PacketWriter& writer,
                       bool receiving, uint64_t usSinceLastActivity, uint64_t freshLimitUs) {
  const bool idle =
      !receiving && !writer.hasPendingData() && usSinceLastActivity <= freshLimitUs;
  return poolOrClose(pool, socket, idle);
}

bool releaseConnection(ConnectionPool& pool, LyrAsyncConnection& connection,
                       uint64_t freshLimitUs) {
  const bool idle =
      connection.isIdle() && connection.usSinceLastActivity() <= freshLimitUs;
  return poolOrClose(pool, connection.socket(), idle);
}

}  // namespace lyr
