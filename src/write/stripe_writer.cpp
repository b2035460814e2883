/*
 * Sends the stripes of one chunk to its chunk servers and computes their parity on the way. The
 * constructor groups the locations by part, gives each part one connection and spreads the
 * connections over event workers borrowed from a process-wide pool. enqueueStripe hands data
 * blocks, and for wider stripes freshly encoded parity blocks, to the workers as tasks that queue
 * them on the block writers. finish() and the destructor both reset the workers before they touch
 * the writers, which must not be driven by two threads at once.
 */
#include "write/stripe_writer.h"

#include <algorithm>
#include <map>

#include "config/configuration.h"
#include "core/logging.h"
#include "core/pool.h"
#include "protocol/crc_code.h"
#include "read/erasure_coder.h"
#include "write/task_splitter.h"
#include "write/write_cache.h"

namespace lyr {
namespace {

constexpr uint32_t kSendWorkersKept = 12;
constexpr int64_t kSendWorkerIdleUs = 3'000'000;

Pool<ConnectionEventWorker>& sendWorkerPool() {
  static Pool<ConnectionEventWorker> pool(kSendWorkersKept, kSendWorkerIdleUs);
  return pool;
}

// Publish the live-object counters before the first stripe writer exists.
[[maybe_unused]] const bool kCountersBound = [] {
  StatsCountable<StripeWriter>::classCounter();
  StatsCountable<BlockBuffer>::classCounter();
  StatsCountable<DataCacheBlock>::classCounter();
  StatsCountable<Pool<BlockBuffer>::ItemEntry>::classCounter();
  StatsCountable<Pool<ConnectionEventWorker>::ItemEntry>::classCounter();
  return true;
}();

}  // namespace

bool StripeWriter::Stripe::isEmpty() const {
  return std::none_of(blocks.begin(), blocks.end(),
                      [](const auto& block) { return block != nullptr && block->sizeInBlock > 0; });
}

// Offset within the chunk. Block 7 with 1000 bytes at 100 gives 7 * 65536 + 1100 = 459852; a
// stripe without data gives its own start.
uint64_t StripeWriter::Stripe::endOffset() const {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const auto& block = *it;
    if (block != nullptr && block->sizeInBlock > 0) {
      return uint64_t{block->blockIndex} * kLyrBlockSize + block->offsetInBlock +
             block->sizeInBlock;
    }
  }
  return uint64_t{stripeIndex} * kLyrBlockSize * blockCount();
}

// Tells whether the first `prefixLength` bytes are held without a gap. For 100000, the first block
// must be full and the second must start at 0 with at least 34464 bytes. A length of 0 is true
// even when blocks are null.
bool StripeWriter::Stripe::containsPrefix(uint64_t prefixLength) const {
  LYR_ASSERT(prefixLength <= uint64_t{blockCount()} * kLyrBlockSize);
  uint64_t remaining = prefixLength;
  for (const auto& block : blocks) {
    if (remaining == 0) {
      break;
    }
    if (block == nullptr || block->offsetInBlock != 0) {
      return false;
    }
    if (block->sizeInBlock >= remaining) {
      return true;
    }
    if (block->sizeInBlock < kLyrBlockSize) {
      return false;
    }
    remaining -= kLyrBlockSize;
  }
  return remaining == 0;
}

StripeWriter::StripeWriter(const Target& target, ErrorHandler errorHandler) {
  LYR_ASSERT(!target.locations.empty());
  // One group per part, parts in ascending order, locations in input order within a group.
  std::map<ChunkPart, std::vector<ChunkPartWithAddress>> groups;
  const uint32_t k = target.locations.front().chunkPart.blocksInStripe();
  for (const ChunkPartWithAddress& location : target.locations) {
    LYR_ASSERT(location.chunkPart.blocksInStripe() == k);
    groups[location.chunkPart].push_back(location);
  }

  const Configuration& config = *gConfiguration;
  const uint64_t parts = groups.size();
  const uint64_t perThread = std::max<uint64_t>(1, config.maxConnPerSendThread);
  // Enough workers for the connection limit, raised to the configured minimum but not above the
  // part count. 10 parts at 4 per thread need 3 workers; a minimum of 5 makes it 5.
  const uint64_t workers =
      std::max((parts + perThread - 1) / perThread,
               std::min<uint64_t>(parts, config.minSendThreadsPerWritebackThread));
  sendWorkers_.reserve(workers);
  for (uint64_t i = 0; i < workers; ++i) {
    sendWorkers_.push_back(sendWorkerPool().get());
  }

  // A data part without a location leaves its slot without a writer, so later loops must test for
  // that.
  dataConns_.resize(k);
  for (auto& [part, locations] : groups) {
    Connection connection;
    connection.blockWriter =
        std::make_unique<MultiplexableBlockWriter>(target.chunkId, target.chunkVersion, locations);
    if (part.isStandard()) {
      LYR_ASSERT(groups.size() == 1);
      // Connections point into sendWorkers_, so the vector must not grow or be reordered from here
      // on.
      connection.worker = &sendWorkers_[0];
      dataConns_[0] = std::move(connection);
    } else if (part.isErasureData()) {
      // With k = 4 and 3 workers, data parts 0 to 3 go to workers 0, 1, 2, 0 and parity parts 0
      // and 1 to workers 1 and 2.
      connection.worker = &sendWorkers_[part.dataPartIndex() % workers];
      dataConns_[part.dataPartIndex()] = std::move(connection);
    } else {
      LYR_ASSERT(part.isErasureParity());
      const uint32_t p = part.parityPartIndex();
      connection.worker = &sendWorkers_[(k + p) % workers];
      parityConns_.resize(std::max<size_t>(parityConns_.size(), p + 1));
      parityConns_[p] = std::move(connection);
    }
  }

  const uint64_t connectLimitUs = 3 * static_cast<uint64_t>(config.csConnectTimeout.count());
  noDataLimitUs_ = static_cast<uint64_t>(config.csWriteTimeout.count());
  for (ConnectionEventWorker& worker : sendWorkers_) {
    std::vector<Multiplexable*> driven;
    for (const auto* conns : {&dataConns_, &parityConns_}) {
      for (const Connection& connection : *conns) {
        if (connection.worker == &worker) {
          driven.push_back(connection.blockWriter.get());
        }
      }
    }
    // A worker can end up without connections: data parts 0 and 2 on 2 workers both fall to worker
    // 0.
    if (!driven.empty()) {
      worker.setErrorHandler(errorHandler);
      worker.setConnections(std::move(driven), connectLimitUs, noDataLimitUs_);
    }
  }
}

template <class Action>
void StripeWriter::forEachBlockWriter(Action action) {
  for (const auto* conns : {&dataConns_, &parityConns_}) {
    for (const Connection& connection : *conns) {
      if (connection.blockWriter != nullptr) {
        action(*connection.blockWriter);
      }
    }
  }
}

StripeWriter::~StripeWriter() {
  for (ConnectionEventWorker& worker : sendWorkers_) {
    // Must precede both put(), after which another stripe writer may take the worker, and
    // abandon(), which requires that no worker drives the writer any more.
    worker.reset();
    sendWorkerPool().put(std::move(worker));
  }
  // Blocks already sent may still be on their way into a server and would land over what the
  // next attempt writes again: every server first learns that its write ends, then each is
  // waited for until it has closed the connection.
  forEachBlockWriter([](MultiplexableBlockWriter& writer) { writer.abandon(); });
  forEachBlockWriter(
      [&](MultiplexableBlockWriter& writer) { writer.awaitServerEnd(noDataLimitUs_); });
  parityConns_.clear();
  dataConns_.clear();
}

void StripeWriter::enqueueBlock(const Connection& connection,
                                std::shared_ptr<const DataCacheBlock> block,
                                std::function<void()> callback) {
  // Computed before the capture below moves `block` away, and on the caller's thread rather than
  // the send worker's.
  const uint32_t crc = block->crc(kCrcCodeCrc32c);
  MultiplexableBlockWriter* writer = connection.blockWriter.get();
  // The task holds a plain pointer to the writer, so the workers must be reset before the
  // connections are cleared.
  connection.worker->addTask(
      [writer, block = std::move(block), crc, callback = std::move(callback)]() mutable {
        writer->enqueueBlock(std::move(block), crc, std::move(callback));
      });
}

void StripeWriter::enqueueStripe(Stripe stripe, std::function<void()> callback) {
  LYR_ASSERT(!stripe.blocks.empty());
  LYR_ASSERT(stripe.blockCount() == blocksInStripe());
  const uint32_t k = blocksInStripe();
  for (const auto& block : stripe.blocks) {
    LYR_ASSERT(block == nullptr || block->blockIndex / k == stripe.stripeIndex);
  }
  if (k > 1) {
    enqueueErasureCodedStripe(stripe, std::move(callback));
    return;
  }
  const auto& block = stripe.blocks.front();
  if (block == nullptr || block->sizeInBlock == 0) {
    // Nothing to send, so nothing to wait for (the callers never pass such a stripe).
    callback();
    return;
  }
  enqueueBlock(dataConns_[0], block, std::move(callback));
}

void StripeWriter::enqueueErasureCodedStripe(const Stripe& stripe, std::function<void()> callback) {
  const uint32_t k = blocksInStripe();
  TaskSplitter splitter(std::move(callback));
  ErasureCoder coder(k);
  uint32_t minOffset = kLyrBlockSize;
  uint32_t maxEnd = 0;
  for (uint32_t i = 0; i < k; ++i) {
    const auto& block = stripe.blocks[i];
    if (block == nullptr) {
      coder.setZeroSource(ChunkPart::erasureData(k, i));
      continue;
    }
    // The coder gets the whole buffer, so bytes outside this block's valid range also enter the
    // parity wherever another block's range covers them.
    coder.setSource(ChunkPart::erasureData(k, i), block->buffer);
    if (block->sizeInBlock > 0) {
      minOffset = std::min(minOffset, block->offsetInBlock);
      maxEnd = std::max(maxEnd, block->offsetInBlock + block->sizeInBlock);
      // A block whose part has no connection is not sent, yet it still feeds the parity.
      if (dataConns_[i].blockWriter != nullptr) {
        enqueueBlock(dataConns_[i], block, splitter.createSubtaskCallback());
      }
    }
  }
  if (maxEnd <= minOffset) {
    // No written data: nothing to protect (the callers never pass such a stripe).
    return;
  }

  std::vector<std::pair<uint32_t, std::shared_ptr<DataCacheBlock>>> parityBlocks;
  for (uint32_t p = 0; p < parityConns_.size(); ++p) {
    if (parityConns_[p].blockWriter == nullptr) {
      continue;
    }
    auto parity = std::make_shared<DataCacheBlock>(0, k * stripe.stripeIndex,
                                                   WriteCache::getBlockBufferPool());
    coder.setDestination(ChunkPart::erasureParity(k, p), parity->buffer);
    parityBlocks.emplace_back(p, std::move(parity));
  }
  if (parityBlocks.empty()) {
    return;
  }
  coder.encode();
  for (auto& [p, parity] : parityBlocks) {
    // Parity spans the union of the written ranges: 1000 bytes at 4096 and 500 at 8192 give offset
    // 4096 and size 4596. Set before enqueueBlock, which takes the CRC.
    parity->offsetInBlock = minOffset;
    parity->sizeInBlock = maxEnd - minOffset;
    enqueueBlock(parityConns_[p], std::move(parity), splitter.createSubtaskCallback());
  }
}

// Call only once every queued block has been acknowledged, since a writer with writes pending
// fails its assertion. An exception from one writer leaves those after it unfinished. The workers
// stay with this object until the destructor returns them to the pool.
void StripeWriter::finish() {
  for (ConnectionEventWorker& worker : sendWorkers_) {
    worker.reset();
  }
  forEachBlockWriter([](MultiplexableBlockWriter& writer) { writer.finish(); });
}

void StripeWriter::shutdownSendWorkerPool() {
  sendWorkerPool().clearItems();
}

size_t StripeWriter::idleSendWorkerCount() {
  return sendWorkerPool().idleCount();
}

}  // namespace lyr
