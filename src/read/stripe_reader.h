// StripeReader: reads the stripes of one chunk, in ascending order, from the chunk servers that
// hold its parts. It chooses one location per stripe position (plain copy, or the k parts of an
// erasure-coded set, data parts preferred), owns one BlockReader per part it reads, all driven
// by its own multiplexer in the calling thread, and keeps a range of stripes requested ahead so
// that later stripes stream in while earlier ones are consumed. read() copes with slow and
// failed servers: extra-part reads after the read time-out (RushFetch), extra connections to a
// silent server with a doubling period, one reconnect after a connect time-out (then the server
// is marked failed for new readers), and decoding of missing data parts from parity. At most
// kMaxReaders block readers are registered at once: extra readers that find no room are not
// started, and a reader the multiplexer refuses counts as a failure of its server.
// Not thread-safe: its owner serialises all calls. Throws StripeReaderException (unreadable
// chunk, too many failed parts), ChunkserversUnresponsiveException (no block for the hard read
// time-out) and TimeoutException (the caller's deadline); other failures of the transport pass
// through. A reader whose read() threw is not read again. Broken range invariants are fatal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/exception.h"
#include "core/stats_countable.h"
#include "net/multiplexer.h"
#include "read/block_reader.h"
#include "read/chunk_part_location_chooser.h"
#include "read/chunkserver_access.h"
#include "read/stripe.h"

namespace lyr {

LYR_DEFINE_EXCEPTION(StripeReaderException, Exception);
LYR_DEFINE_EXCEPTION(ChunkserversUnresponsiveException, StripeReaderException);

class StripeReader : public StatsCountable<StripeReader> {
 public:
  static constexpr const char* kTypeName = "StripeReader";
  // Blocks of a chunk of the usual 64 MiB.
  static constexpr uint32_t kDefaultBlocksInChunk = 1024;
  // The multiplexer's capacity: block readers registered at once, extra ones included.
  static constexpr uint32_t kMaxReaders = 128;

  // Plans the read and connects to one location per stripe position; nothing is requested yet.
  // `blocksInChunk` (the volume's chunk size in blocks) tells which parts hold a block of the
  // last stripe of a chunk: a data part that holds none contributes zeros and is not asked.
  StripeReader(uint64_t chunkId, uint32_t chunkVersion, std::vector<ChunkPartWithAddress> locations,
               uint32_t blocksInChunk = kDefaultBlocksInChunk,
               ChunkserverAccess access = ChunkserverAccess::processWide());
  StripeReader(const StripeReader&) = delete;
  StripeReader& operator=(const StripeReader&) = delete;
  ~StripeReader();

  // Extends the requested range by `count` stripes at its end (or starts a new range anywhere
  // when nothing is requested).
  void requestStripes(uint32_t firstStripeIndex, uint32_t count);
  // The stripe at the start of the requested range, in block order (decoded when data parts are
  // missing); the range then starts one stripe later.
  Stripe read(const Deadline& deadline);
  // Connects every reader and sends every queued request, waiting at most until the deadline;
  // throws Exception "failed to prefetch data for chunk #<id>" when that is not done in time.
  void sendRequests(const Deadline& deadline);
  // Gives idle connections back to the pool and destroys every block reader.
  void releaseConnections();

  bool anyReaderIdleOver1s();
  bool anyReaderIdleOver3s();
  std::pair<uint32_t, uint32_t> requestedStripeRange() const {
    return {requestedStripeIndexBegin_, requestedStripeIndexEnd_};
  }
  uint32_t blocksInStripe() const { return blocksInStripe_; }
  uint64_t chunkId() const { return chunkId_; }
  // The parts read from now, one per stripe position.
  std::vector<ChunkPartWithAddress> currentLocations() const;

 private:
  enum class ConnectRecovery : uint32_t { kNotAttempted = 0, kReconnected = 1, kGivenUp = 2 };

  struct BlockReaderEntry {
    ChunkPartWithAddress location;
    std::unique_ptr<BlockReader> reader;
    ConnectRecovery connectRecovery = ConnectRecovery::kNotAttempted;
    bool blockUsed = false;  // its block went into the current stripe
    bool registered = true;  // in the multiplexer (false after it failed)
  };

  class ReadCall;

  // A new reader of `location`, asked for the rest of the range from `stripe`, armed and
  // registered; nullptr when kMaxReaders are registered already. Throws MultiplexerException
  // when the multiplexer refuses it (the new reader is then closed).
  BlockReaderEntry* addReader(const ChunkPartWithAddress& location, uint32_t stripe);
  // Room for `count` more registered readers.
  uint32_t readerRoom() const {
    return kMaxReaders - static_cast<uint32_t>(std::min<size_t>(multiplexer_.size(), kMaxReaders));
  }
  // Queues for the reader the blocks of stripes [first, end) that its part holds.
  void requestRange(BlockReader& reader, uint32_t first, uint32_t end) const;
  // Whether the part holds a block of the stripe.
  bool holdsBlock(ChunkPart part, uint32_t stripe) const {
    return stripe < part.getNumberOfBlocks(blocksInChunk_);
  }
  BlockReaderEntry& entryOf(const Multiplexable* reader);

  const uint64_t chunkId_;
  const uint32_t chunkVersion_;
  const std::vector<ChunkPartWithAddress> locations_;
  const uint32_t blocksInChunk_;
  const ChunkserverAccess access_;
  uint32_t blocksInStripe_ = 0;
  uint32_t requestedStripeIndexBegin_ = 0;
  uint32_t requestedStripeIndexEnd_ = 0;
  // Declared before the readers: destroyed after them.
  Multiplexer multiplexer_;
  std::vector<BlockReaderEntry> blockReaders_;
  SpareLocations spareLocations_;  // known locations without a reader
};

}  // namespace lyr
