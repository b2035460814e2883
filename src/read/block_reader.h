// BlockReader: reads the 64 KiB blocks of one chunk part from one chunk server, as one connection
// a Multiplexer drives. Its owner (a stripe reader) queues read requests, arms it for one block
// at a time and takes complete blocks out; the multiplexer's poll does the socket I/O. Every
// message is checked against what was asked for, block CRCs are verified while check-read-crc is
// on (a mismatch is reported to the server), and any protocol fault throws out of receiveData
// (ConnectionException, IncorrectDeserializationException, SocketException), after which the
// owner reconnects the reader or stops using it.
// One thread at a time: the owner's thread, which also runs the multiplexer. The shared pieces
// (connection pool, server registry, block-buffer pool, statistics) are thread-safe.
// Blocks arrive straight in pooled buffers and carry their block index within the chunk and
// chunk index 0. Broken preconditions of the owner's calls are fatal assertions.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/block_buffer_pool.h"
#include "core/data_cache_block.h"
#include "core/exception.h"
#include "core/scoped_gauge_increment.h"
#include "core/stats_countable.h"
#include "net/multiplexer.h"
#include "net/packet_writer.h"
#include "protocol/chunk_part.h"
#include "read/chunkserver_access.h"

namespace lyr {

// A fault of a chunk-server connection or of what a chunk server sent.
LYR_DEFINE_EXCEPTION(ConnectionException, Exception);

class BlockReader : public Multiplexable, public StatsCountable<BlockReader> {
 public:
  static constexpr const char* kTypeName = "BlockReader";

  enum class State : uint32_t {
    kReceivingReadStatusMessage = 0,
    kReceivingReadDataMessage = 1,
    kReceivingDataBlock = 2,
    kFinished = 3,  // nothing to receive until the owner arms the next block
  };

  // Takes a pooled or new connection to the server; a failure marks the server failed and
  // throws the pool's exception.
  BlockReader(uint64_t chunkId, uint32_t chunkVersion, ChunkPart part, NetworkAddress address,
              ChunkserverAccess access = ChunkserverAccess::processWide());
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  ~BlockReader() override;

  // Queues a read of part blocks [firstBlock, firstBlock + blockCount); only between blocks.
  void addRequest(uint32_t firstBlock, uint32_t blockCount);
  // Arms the reader to receive the next block of its oldest request.
  void startReceivingBlock();
  bool hasPendingBlock() const { return !pendingRequests_.empty(); }
  uint32_t nextPendingBlockIndex() const;
  bool hasCompleteBlock() const { return !completeBlocks_.empty(); }
  DataCacheBlock takeCompleteBlock();
  ChunkPart chunkPart() const { return chunkPart_; }
  const NetworkAddress& address() const { return address_; }
  State state() const { return state_; }
  bool idleOver1s() { return usSinceLastActivity() > 1'000'000; }
  bool idleOver3s() { return usSinceLastActivity() > 3'000'000; }

  // A fresh connection to the same server; requests and complete blocks are forgotten. A failure
  // marks the server failed and throws, leaving the reader as it was.
  void reconnect();
  // Gives a connected socket with nothing pending, active in the last 3 s, to the pool.
  void releaseConnection();

  // The accounting of every buffer that block readers (and decoded stripes) hold.
  static BlockBufferPool& getBlockBufferPool();

  void onConnected() override;
  bool wantsToRead() override;
  void receiveData() override;
  uint64_t usSinceLastRead() override;
  bool wantsToWrite() override;
  void sendData() override;
  uint64_t usSinceLastWrite() override;
  AprSocket& socket() override { return socket_; }

 private:
  struct PendingRequest {
    uint32_t nextBlockIndex;   // within the part
    uint32_t blocksRemaining;  // not yet received
    ScopedGaugeIncrement pending;
  };

  void setState(State state);
  void checkMessageHeader();
  void processReadDataHeader();
  void processDataBlock();
  void processReadStatus();
  void reportCrcError();
  DataCacheBlock createBlock() const;

  const uint64_t chunkId_;
  const uint32_t chunkVersion_;
  const ChunkPart chunkPart_;
  const NetworkAddress address_;
  const ChunkserverAccess access_;
  AprSocket socket_;
  State state_ = State::kFinished;
  int64_t lastReadTime_;                        // steady ns, after every receive
  int64_t lastWriteTime_;                       // steady ns, after every send
  std::vector<uint8_t> buffer_;                 // the current message head (21 or 36 bytes)
  std::optional<DataCacheBlock> currentBlock_;  // being received, or awaiting its status
  uint8_t* receivePosition_ = nullptr;
  uint32_t bytesLeft_ = 0;
  uint32_t receivedCrc_ = 0;
  uint32_t crcCode_ = 2;
  std::unique_ptr<PacketWriter> packetWriter_;
  std::deque<PendingRequest> pendingRequests_;  // oldest first
  std::deque<DataCacheBlock> completeBlocks_;   // oldest first
};

}  // namespace lyr
