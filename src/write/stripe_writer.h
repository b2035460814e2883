// StripeWriter: sends the stripes of one chunk-part group (all parts of one stripe width) of one
// chunk to the chunk servers. A plain-copy stripe is one block for one server (which passes it
// along its chain); an erasure-coded stripe of k data parts is k blocks, from which the writer
// computes the parity blocks, each block going to its own part's server. It owns one
// MultiplexableBlockWriter per located part and spreads them over a few send workers taken from
// a process-wide pool; a stripe's callback runs once every block sent for it is acknowledged.
// Failures go, once per failing worker, to the error handler given at construction.
// Threads: the constructor, enqueueStripe, finish and the destructor run on the owner's thread
// (one owner); CRCs and parity are computed there. Callbacks and the error handler run on send
// workers; the error handler runs under a worker's mutex, so it must only record the error and
// wake the owner, and the owner must not hold the lock the handler takes while it calls finish
// or destroys the writer. Misuse (a stripe of the wrong size or of other blocks, mixed widths,
// a plain copy beside other parts) is a fatal assertion.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "core/data_cache_block.h"
#include "core/stats_countable.h"
#include "net/connection_event_worker.h"
#include "protocol/file_messages.h"
#include "write/multiplexable_block_writer.h"

namespace lyr {

class StripeWriter : public StatsCountable<StripeWriter> {
 public:
  static constexpr const char* kTypeName = "StripeWriter";

  // Consecutive blocks of one chunk written together. For k data parts, entry i is chunk block
  // k * stripeIndex + i (for a plain copy the one entry is block stripeIndex); an empty entry is
  // an absent block. Blocks are shared with the chunk writer and never copied here.
  struct Stripe {
    uint32_t stripeIndex = 0;
    std::vector<std::shared_ptr<DataCacheBlock>> blocks;

    uint32_t blockCount() const { return static_cast<uint32_t>(blocks.size()); }
    // No block carries written data.
    bool isEmpty() const;
    // The chunk offset just past the last written byte; the stripe's first byte when none.
    uint64_t endOffset() const;
    // Whether written data covers every byte of the stripe's first `prefixLength` bytes.
    bool containsPrefix(uint64_t prefixLength) const;
  };

  // Where one chunk is written: the chunk's id and version and the part locations.
  struct Target {
    uint64_t chunkId = 0;
    uint32_t chunkVersion = 0;
    std::vector<ChunkPartWithAddress> locations;
  };

  using ErrorHandler = std::function<void(std::exception_ptr)>;

  // At least one location, all of one stripe width. Takes sockets (connects start at once) and
  // send workers; nothing is sent before the first stripe.
  StripeWriter(const Target& target, ErrorHandler errorHandler);
  StripeWriter(const StripeWriter&) = delete;
  StripeWriter& operator=(const StripeWriter&) = delete;
  // Cancels queued work and returns the workers to the pool. A part with blocks still in
  // flight (a write given up) has its sending side shut, and the destructor waits until its
  // server has closed the connection, that is, has done with every block it received, or has
  // been silent for cs-write-timeout: the next attempt's writes of the same blocks cannot be
  // overtaken by this one's. Then closes unpooled sockets.
  ~StripeWriter();

  // k, or 1 for a plain copy.
  uint32_t blocksInStripe() const { return static_cast<uint32_t>(dataConns_.size()); }
  // Computes CRCs and parity, queues the sends and returns. The stripe must hold data; its
  // blocks must not change until `callback` has run. `callback` runs once every block sent is
  // acknowledged (on this thread when nothing needed sending), never after a failure.
  void enqueueStripe(Stripe stripe, std::function<void()> callback);
  // After every callback has run: stops the workers and ends every part's write, handing fresh
  // sockets back to the connection pool. Throws what a block writer's finish throws.
  void finish();

  // Destroys the idle send workers of the process-wide pool. Called at the write cache's end.
  static void shutdownSendWorkerPool();
  // Idle send workers in the pool (for tests and statistics).
  static size_t idleSendWorkerCount();

 private:
  struct Connection {
    std::unique_ptr<MultiplexableBlockWriter> blockWriter;  // none: the part has no location
    ConnectionEventWorker* worker = nullptr;                // drives blockWriter
  };

  template <class Action>
  void forEachBlockWriter(Action action);
  void enqueueBlock(const Connection& connection, std::shared_ptr<const DataCacheBlock> block,
                    std::function<void()> callback);
  void enqueueErasureCodedStripe(const Stripe& stripe, std::function<void()> callback);

  std::vector<ConnectionEventWorker> sendWorkers_;  // never resized after construction
  std::vector<Connection> dataConns_;               // k entries (one for a plain copy)
  std::vector<Connection> parityConns_;             // up to the highest located parity part
  uint64_t noDataLimitUs_ = 0;                      // cs-write-timeout
};

}  // namespace lyr
