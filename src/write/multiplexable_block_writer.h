// MultiplexableBlockWriter: writes the blocks of one part of one chunk to one chunk server (the
// last location) over one connection, naming the other locations as the chain the server passes
// the data on to. The opening message (writeInit) is held back until the first block, so a part
// that gets nothing costs no message. Blocks are queued as shared references behind a 42-byte
// head, never copied; statuses are matched by write id in any order, and a block's callback runs
// when its status arrives with success. finish() sends the closing message and hands a fresh
// socket (used within the last 2 s) back to the chunk-server connection pool. A write given up
// with blocks pending (abandon, awaitServerEnd) ends its sending side and waits, bounded, until
// the server has closed the connection: blocks the server received can then no longer land
// after the next attempt has written them again.
// Threads: the constructor, finish() and the destructor run on the owner's thread; enqueueBlock
// and the Multiplexable operations on the one send worker that drives the writer. Its owner (the
// stripe writer) keeps the two from overlapping, so the writer has no lock. Callbacks run on the
// driving thread, inside receiveData.
// Failures while receiving or sending throw BlockWriterException naming the part, chunk and
// server, with the cause kept. Misuse (no block, an empty block, finish with writes pending,
// locations of different parts) is a fatal assertion.
// Statistics: gauge "BlockWriter.requests.pending", counter "BlockWriter.closed-sockets".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/data_cache_block.h"
#include "core/exception.h"
#include "core/scoped_gauge_increment.h"
#include "core/stats_countable.h"
#include "core/stopwatch.h"
#include "net/lyr_async_connection.h"
#include "protocol/file_messages.h"
#include "protocol/packet.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(BlockWriterException, Exception);

class MultiplexableBlockWriter : public Multiplexable,
                                 public StatsCountable<MultiplexableBlockWriter> {
 public:
  static constexpr const char* kTypeName = "MultiplexableBlockWriter";
  // How long the closing message may take to send.
  static constexpr uint64_t kWriteEndTimeoutUs = 1'000'000;
  // A socket idle for longer than this is closed rather than pooled.
  static constexpr uint64_t kFreshSocketUs = 2'000'000;

  // Takes a socket to the last location from the chunk-server connection pool (possibly still
  // connecting); the other locations, in order, are the chain. All must name the same part.
  MultiplexableBlockWriter(uint64_t chunkId, uint32_t chunkVersion,
                           std::vector<ChunkPartWithAddress> locations);
  MultiplexableBlockWriter(const MultiplexableBlockWriter&) = delete;
  MultiplexableBlockWriter& operator=(const MultiplexableBlockWriter&) = delete;
  // Closes a socket that was not handed back to the pool; pending callbacks never run.
  ~MultiplexableBlockWriter() override;

  // Queues the block's valid bytes; `crc` is their CRC-32C. `callback` runs once, on the
  // driving thread, when the server acknowledges the block with success.
  void enqueueBlock(std::shared_ptr<const DataCacheBlock> block, uint32_t crc,
                    std::function<void()> callback);
  // Ends the write; no write may be pending. May throw TimeoutException (closing message).
  void finish();
  // For a write given up with blocks pending, on the owner's thread once no worker drives the
  // writer: queues nothing more and shuts the sending side, so that the server meets the end
  // of the connection after the last whole message it received. Nothing when no write is
  // pending or the socket never connected.
  void abandon() noexcept;
  // After abandon: waits until the server closes the connection, which it does once it is
  // done with everything it received, so that no block of this write lands after a later
  // write of the same block. Gives up (with a warning) once the server has been silent for
  // `silenceLimitUs`, counted from its last message: a server that has already timed out is
  // not waited for again. Never throws.
  void awaitServerEnd(uint64_t silenceLimitUs) noexcept;

  const ChunkPart& chunkPart() const { return chunkPart_; }

  bool wantsToRead() override { return !pendingWrites_.empty(); }
  void receiveData() override;
  // Silence counts only while a status is awaited: a part connection with nothing to
  // acknowledge is never blamed for the time it waited for work.
  uint64_t usSinceLastRead() override;
  bool wantsToWrite() override { return connection_.wantsToWrite(); }
  void sendData() override;
  uint64_t usSinceLastWrite() override { return connection_.usSinceLastWrite(); }
  AprSocket& socket() override { return connection_.socket(); }

 private:
  struct PendingWrite {
    std::function<void()> callback;
    ScopedGaugeIncrement pendingGauge;
  };

  void handleWriteStatus(const NetworkPacket& packet);
  void addPendingWrite(uint32_t writeId, std::function<void()> callback);
  [[noreturn]] void rethrowWrapped(const Exception& cause);

  const uint64_t chunkId_;
  ChunkPart chunkPart_;
  LyrAsyncConnection connection_;
  std::optional<NetworkPacket> pendingInitPacket_;  // until the first block is queued
  uint32_t nextWriteId_ = 1;                        // 0 stands for writeInit
  std::map<uint32_t, PendingWrite> pendingWrites_;
  Stopwatch awaitingSince_;  // restarted when the first of pendingWrites_ is added
  bool abandoned_ = false;   // the sending side is shut, the server's end awaited
};

}  // namespace lyr
