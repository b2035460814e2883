/*
 * Reduces either kind of connection to one idle flag and hands it to a shared helper.
 */
#include "net/connection_release.h"

namespace lyr {

namespace {

// The connected check comes before put(), which asserts it. On false the socket is left untouched.
bool poolIfIdle(ConnectionPool& pool, AprSocket& socket, bool idle) {
  if (idle && socket.isConnected()) {
    pool.put(socket);
    return true;
  }
  return false;
}

}  // namespace

bool releaseConnection(ConnectionPool& pool, AprSocket& socket, const PacketWriter& writer,
                       bool receiving, uint64_t usSinceLastActivity, uint64_t freshLimitUs) {
  // The limit is inclusive: with a limit of 1000, an age of 1000 passes and 1001 does not.
  const bool idle =
      !receiving && !writer.hasPendingData() && usSinceLastActivity <= freshLimitUs;
  return poolIfIdle(pool, socket, idle);
}

bool releaseConnection(ConnectionPool& pool, LyrAsyncConnection& connection,
                       uint64_t freshLimitUs) {
  const bool idle =
      connection.isIdle() && connection.usSinceLastActivity() <= freshLimitUs;
  return poolIfIdle(pool, connection.socket(), idle);
}

}  // namespace lyr
