// releaseConnection: how the block readers and writers give a chunk-server connection back when
// they are done with it. Only an idle connection goes to the pool: connected, active recently,
// nothing queued to send and nothing received that its user has not taken (a half-read reply,
// an unread packet, an answer still expected), since the next user of a pooled socket would
// read what the last one left in it. Any other connection stays with its user, whose
// destruction closes it.
// One thread at a time per connection (its user's); the pool is thread-safe. Never throws.
#pragma once

#include <cstdint>

#include "net/apr_socket.h"
#include "net/connection_pool.h"
#include "net/lyr_async_connection.h"
#include "net/packet_writer.h"

namespace lyr {

// For a user that receives by itself and sends through `writer`: `receiving` says that it holds
// received bytes it has not consumed or still awaits an answer. True when the socket was pooled
// (`socket` is then left empty).
bool releaseConnection(ConnectionPool& pool, AprSocket& socket, const PacketWriter& writer,
                       bool receiving, uint64_t usSinceLastActivity, uint64_t freshLimitUs);

// For a connection that reads and writes through its own packet reader and writer.
bool releaseConnection(ConnectionPool& pool, LyrAsyncConnection& connection,
                       uint64_t freshLimitUs);

}  // namespace lyr
