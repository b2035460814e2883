/*
 * Sends blocks of one chunk part to a chunk server and matches the returning statuses to the
 * callbacks of the writes. enqueueBlock queues packets, sendData and receiveData move them, and
 * pendingWrites_ holds each write until its status arrives. A writer ends through finish once
 * nothing is pending, or through abandon and then awaitServerEnd when it is given up with writes
 * outstanding.
 */
#include "write/multiplexable_block_writer.h"

#include <apr_network_io.h>

#include <array>

#include "core/gauge_registry.h"
#include "core/logging.h"
#include "core/stats_registry.h"
#include "net/connection_pool.h"
#include "net/connection_release.h"
#include "protocol/chunkserver_write_messages.h"
#include "protocol/crc_code.h"

namespace lyr {
namespace {

struct BlockWriterStats {
  Gauge& pendingRequests = GaugeRegistry::instance().gauge("BlockWriter.requests.pending");
  StatsRegistry::Counter& closedSockets =
      StatsRegistry::instance().getCounter("BlockWriter.closed-sockets");
};

BlockWriterStats& stats() {
  static BlockWriterStats instance;
  return instance;
}

// Publish the statistics and the live-object counter before the first writer exists.
[[maybe_unused]] const bool kStatsBound = [] {
  stats();
  StatsCountable<MultiplexableBlockWriter>::classCounter();
  return true;
}();

const ChunkPartWithAddress& lastLocation(const std::vector<ChunkPartWithAddress>& locations) {
  LYR_ASSERT(!locations.empty());
  return locations.back();
}

}  // namespace

MultiplexableBlockWriter::MultiplexableBlockWriter(uint64_t chunkId, uint32_t chunkVersion,
                                                   std::vector<ChunkPartWithAddress> locations)
    : chunkId_(chunkId),
      chunkPart_(lastLocation(locations).chunkPart),
      connection_(chunkserverConnectionPool().get(lastLocation(locations).address)) {
  // The last server is the one connected to and the others form the chain: locations A, B, C
  // connect to C and send A, B. The init packet is only built here; it is queued with the first
  // block.
  locations.pop_back();
  std::vector<NetworkAddress> chain;
  chain.reserve(locations.size());
  for (const ChunkPartWithAddress& location : locations) {
    LYR_ASSERT(location.chunkPart == chunkPart_);
    chain.push_back(location.address);
  }
  pendingInitPacket_ = cltocs::writeInit::serialize(chunkId, chunkVersion, chunkPart_, chain);
}

MultiplexableBlockWriter::~MultiplexableBlockWriter() {
  if (connection_.socket().isConnected()) {
    ++stats().closedSockets;
  }
}

uint64_t MultiplexableBlockWriter::usSinceLastRead() {
  if (pendingWrites_.empty()) {
    return 0;
  }
  // A pooled connection may have been quiet long before this write. With the last read 60 s ago
  // and the wait begun 2 s ago, the silence is 2 s.
  return std::min<uint64_t>(connection_.usSinceLastRead(), awaitingSince_.elapsedUs());
}

void MultiplexableBlockWriter::addPendingWrite(uint32_t writeId, std::function<void()> callback) {
  // Later writes do not restart the stopwatch, or a steady flow of new blocks would hide a silent
  // server.
  if (pendingWrites_.empty()) {
    awaitingSince_.reset();
  }
  pendingWrites_.emplace(
      writeId, PendingWrite{std::move(callback), ScopedGaugeIncrement(stats().pendingRequests)});
}

void MultiplexableBlockWriter::enqueueBlock(std::shared_ptr<const DataCacheBlock> block,
                                            uint32_t crc, std::function<void()> callback) {
  LYR_ASSERT(block != nullptr);
  LYR_ASSERT(block->sizeInBlock > 0);
  const uint32_t writeId = nextWriteId_++;
  // Blocks are numbered within the part: with 3 blocks in a stripe, block 7 of the chunk is number
  // 2.
  const uint16_t blockNumber =
      static_cast<uint16_t>(block->blockIndex / chunkPart_.blocksInStripe());
  NetworkPacket head = cltocs::writeData::serializeHead(
      chunkId_, writeId, blockNumber, block->offsetInBlock, block->sizeInBlock, crc);
  if (pendingInitPacket_.has_value()) {
    connection_.enqueuePacket(std::move(*pendingInitPacket_));
    pendingInitPacket_.reset();
    // The status for the init packet comes under write ID 0. Without this entry handleWriteStatus
    // would refuse it as unexpected.
    if (!pendingWrites_.contains(0)) {
      addPendingWrite(0, {});
    }
  }
  connection_.enqueuePacket(std::move(head));
  connection_.enqueueWritable(std::move(block));
  addPendingWrite(writeId, std::move(callback));
}

void MultiplexableBlockWriter::receiveData() {
  try {
    connection_.receiveData();
    // One read can bring several statuses or only part of one; an unfinished packet waits for a
    // later call.
    while (connection_.hasCompletePacket()) {
      handleWriteStatus(connection_.takePacket());
    }
  } catch (const Exception& e) {
    rethrowWrapped(e);
  }
}

void MultiplexableBlockWriter::sendData() {
  try {
    connection_.sendData();
  } catch (const Exception& e) {
    rethrowWrapped(e);
  }
}

void MultiplexableBlockWriter::rethrowWrapped(const Exception& cause) {
  throw BlockWriterException("error encountered when writing " + chunkPart_.toString() +
                                 " part of chunk " + std::to_string(chunkId_) + " to " +
                                 connection_.socket().getRemoteAddress().toString(),
                             cause);
}

void MultiplexableBlockWriter::handleWriteStatus(const NetworkPacket& packet) {
  cstocl::writeStatus::Reply reply;
  try {
    reply = cstocl::writeStatus::deserialize(packet.bytes());
  } catch (const Exception& e) {
    throw BlockWriterException("received malformed cstocl::writeStatus", e);
  }
  if (reply.chunkId != chunkId_) {
    throw BlockWriterException("invalid chunk ID in cstocl::writeStatus");
  }
  if (reply.status != LyrStatus::kOk) {
    throw BlockWriterException("chunkserver reported an error", reply.status);
  }
  auto pending = pendingWrites_.find(reply.writeId);
  if (pending == pendingWrites_.end()) {
    throw BlockWriterException("unexpected write ID in cstocl::writeStatus");
  }
  // The write counts as pending while its callback runs and stays so if the callback throws. The
  // entry for the init packet has no callback.
  if (pending->second.callback) {
    pending->second.callback();
  }
  pendingWrites_.erase(pending);
}

void MultiplexableBlockWriter::abandon() noexcept {
  AprSocket& socket = connection_.socket();
  if (pendingWrites_.empty() || !socket.isConnected()) {
    return;
  }
  // Closing only the sending side tells the server that no more comes, while its own end can still
  // be read. If the shutdown fails, awaitServerEnd returns at once.
  abandoned_ = apr_socket_shutdown(socket.aprSocket(), APR_SHUTDOWN_WRITE) == APR_SUCCESS;
}

void MultiplexableBlockWriter::awaitServerEnd(uint64_t silenceLimitUs) noexcept {
  if (!abandoned_) {
    return;
  }
  AprSocket& socket = connection_.socket();
  uint64_t silentBefore = usSinceLastRead();
  Stopwatch silence;
  std::array<uint8_t, 4096> discarded;
  try {
    for (;;) {
      // Silence from before the call counts: with a limit of 10 s and 4 s already silent, the wait
      // is 6 s, and data received in that time starts a full 10 s. What is received is thrown
      // away, so no callbacks run.
      const uint64_t silentUs = silentBefore + silence.elapsedUs();
      if (silentUs >= silenceLimitUs) {
        break;
      }
      // Statuses may still come; only the end of the connection counts.
      if (socket.waitForRead(silenceLimitUs - silentUs) &&
          socket.receive(discarded.data(), discarded.size()) > 0) {
        silentBefore = 0;
        silence.reset();
      }
    }
  } catch (const Exception&) {
    return;  // the server closed the connection (or it broke): nothing of it is left to land
  }
  LYR_LOG_WARNING << "Chunk server " << socket.getRemoteAddress().toString()
                  << " did not end the given-up write of the " << chunkPart_.toString()
                  << " part of chunk " << chunkId_ << " within " << silenceLimitUs / 1000
                  << " ms of silence; blocks of it may still land";
}

void MultiplexableBlockWriter::finish() {
  LYR_ASSERT(pendingWrites_.empty());
  AprSocket& socket = connection_.socket();
  if (!socket.isConnected()) {
    return;
  }
  // An init packet still held back means the server was never told of a write, so there is none to
  // end.
  if (!pendingInitPacket_.has_value()) {
    connection_.sendPacketSync(cltocs::writeEnd::serialize(chunkId_), kWriteEndTimeoutUs);
  }
  releaseConnection(chunkserverConnectionPool(), connection_, kFreshSocketUs);
}

}  // namespace lyr
