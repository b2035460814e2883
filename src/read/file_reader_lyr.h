// FileReaderLyr: the reader of a file whose data lives on chunk servers. A read is cut into the
// 64 KiB blocks of the file's chunks; each block comes from the blocks this reader keeps, or is
// fetched through a stream (one sequential reader of one chunk, owning a StripeReader, with one
// to two read windows of stripes requested ahead). Fetched blocks are kept until read through,
// evicted or 2 s old, so later reads and the background read-ahead share them. The file length
// and each chunk's locations come from the master and are remembered for 10 s.
// Thread-safe. mutex_ guards all state. Master requests and stripe reads run with mutex_
// released under the busy flag (isInUse_, held by a BusyFlag): one thread at a time does such
// work for the reader, others wait for the flag with a deadline. Lock order: mutex_, then the
// base class's throughputMutex_, then the stripe prefetch service's mutex. A read copies out of
// kept blocks without mutex_ (only the read itself removes blocks while readInProgress_ is set;
// the data service never runs two reads or a read and a drop of one file at once).
// read() throws TimeoutException, ChunkserversUnresponsiveException (after retrying until its
// deadline), StripeReaderException and the master client's errors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/data_cache_block.h"
#include "core/deadline.h"
#include "core/stats_countable.h"
#include "core/stopwatch.h"
#include "core/thread_annotations.h"
#include "protocol/file_messages.h"
#include "read/chunkserver_access.h"
#include "read/file_reader.h"
#include "read/range_coverage.h"
#include "read/stripe.h"
#include "read/stripe_reader.h"
#include "read/transient_map.h"

namespace lyr {

class StripePrefetchService;

class FileReaderLyr : public FileReader, public StatsCountable<FileReaderLyr> {
 public:
  static constexpr const char* kTypeName = "FileReaderLyr";
  static constexpr std::chrono::seconds kChunkInfoLifetime{10};
  static constexpr std::chrono::seconds kKeptBlockLifetime{2};

  // Sends nothing to the master. `access` reaches the chunk servers and `clock` ages the kept
  // blocks, chunk information and cleanups (tests hand in their own).
  FileReaderLyr(std::string path, uint32_t inode, uint8_t openMode, MasterClient& masterClient,
                StripePrefetchService& stripePrefetchService,
                ChunkserverAccess access = ChunkserverAccess::processWide(),
                Clock& clock = defaultClock());
  ~FileReaderLyr() override;

  ReadResult read(uint64_t offset, uint64_t size, uint64_t prefetch, uint8_t* destination,
                  const Deadline& deadline) override;
  void startPrefetch(uint64_t offset, uint64_t size) override;
  void stopPrefetch() override;
  void dropAll() override;
  void dropRange(uint64_t offset, uint64_t size) override;
  bool prefetchStep(std::chrono::microseconds timeout) override;
  void prepare(std::chrono::microseconds timeout) override;
  void tick() override;
  Status describe() override;

  // The reader's lock, for the lock orders that its users declare.
  Mutex& mutex() LYR_RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  using BlockKey = std::pair<uint32_t, uint32_t>;  // (chunk index, block index)

  struct ChunkInfo {
    uint64_t chunkId = 0;  // kEmptyChunkId: a hole
    uint32_t chunkVersion = 0;
    std::vector<ChunkPartWithAddress> locations;
  };

  // One sequential reader of one chunk; a hole stream has no stripe reader.
  struct Stream : StatsCountable<Stream> {
    static std::string typeName() { return "FileReader::Stream"; }
    Stream(uint32_t chunkIndex, const ChunkInfo& info, uint32_t blocksInChunk,
           const ChunkserverAccess& access);

    bool isHole() const { return stripeReader == nullptr; }
    bool hasBlocksRequested() const;
    bool hasBlockRequested(uint32_t blockIndex) const;
    // Blocks requested and not yet read.
    uint64_t requestedBlocks() const;
    uint32_t firstRequestedBlock() const;
    // Asks for more stripes so that one to two windows are in flight, up to blockRangeEnd.
    void request(uint32_t blockIndex, uint32_t blockRangeEnd, uint32_t window);
    Stripe readStripe(const Deadline& deadline);
    void releaseConnections();

    uint32_t chunkIndex;
    uint64_t chunkId;
    std::unique_ptr<StripeReader> stripeReader;
  };
  using Streams = std::list<Stream>;

  struct PrefetchedBlock {
    PrefetchedBlock(DataCacheBlock block, Clock& clock);
    PrefetchedBlock(PrefetchedBlock&&) = default;
    ~PrefetchedBlock();

    DataCacheBlock block;
    RangeCoverage coverage;
    Deadline expiry;
    std::list<BlockKey>::iterator age;  // position in the age list
  };
  using PrefetchedBlocks = std::map<BlockKey, PrefetchedBlock>;

  // Busy protocol: the work that runs with mutex_ released (master requests, stripe reads) is
  // done by one thread at a time, under isInUse_.
  class BusyFlag;
  // Waits (releasing mutex_) until no thread is busy for the reader; throws TimeoutException
  // when the deadline passes first.
  void waitUntilNotInUse(const Deadline& deadline, MutexLock& lock) LYR_REQUIRES(mutex_);
  // Release mutex_ while the master or the chunk servers are asked; the caller is not busy.
  ChunkReadInfo requestChunk(uint32_t chunkIndex) LYR_REQUIRES(mutex_);
  Stripe readStripe(Streams::iterator stream, const Deadline& deadline) LYR_REQUIRES(mutex_);

  // These may ask the master (mutex_ released meanwhile).
  const ChunkInfo& getChunkInfo(uint32_t chunkIndex) LYR_REQUIRES(mutex_);
  void refreshLength(uint32_t chunkIndex) LYR_REQUIRES(mutex_);
  Streams::iterator findOrCreateStream(uint32_t chunkIndex, uint32_t blockIndex)
      LYR_REQUIRES(mutex_);
  void trimStreams() LYR_REQUIRES(mutex_);
  void removeStream(Streams::iterator stream, bool releaseConnections) LYR_REQUIRES(mutex_);

  // Kept blocks.
  PrefetchedBlocks::iterator keepBlock(DataCacheBlock block) LYR_REQUIRES(mutex_);
  void keepStripe(Stripe& stripe, uint32_t chunkIndex) LYR_REQUIRES(mutex_);
  void eraseBlock(PrefetchedBlocks::iterator block) LYR_REQUIRES(mutex_);
  void eraseBlock(const PrefetchedBlock& entry) LYR_REQUIRES(mutex_);
  // Whether the block holding byte `offset` of the file is kept.
  bool isKept(uint64_t offset) const LYR_REQUIRES(mutex_);
  uint32_t firstFetchedBlock(uint32_t chunkIndex, uint32_t blockRangeBegin,
                             uint32_t blockRangeEnd) const LYR_REQUIRES(mutex_);
  uint32_t cutAtHistory(uint32_t chunkIndex, uint32_t blockRangeBegin,
                        uint32_t blockRangeEnd) const LYR_REQUIRES(mutex_);

  // The kept block, fetched first when it is not kept (false: a hole). Takes mutex_.
  std::pair<bool, PrefetchedBlock*> getBlock(uint32_t chunkIndex, uint32_t blockIndex,
                                             uint32_t readBlockRangeEnd,
                                             uint32_t prefetchBlockRangeEnd,
                                             const Deadline& deadline) LYR_EXCLUDES(mutex_);
  std::pair<bool, PrefetchedBlock*> getBlockWithRetries(uint64_t offset, uint32_t chunkIndex,
                                                        uint32_t blockIndex,
                                                        uint32_t readBlockRangeEnd,
                                                        uint32_t prefetchBlockRangeEnd,
                                                        const Deadline& deadline)
      LYR_EXCLUDES(mutex_);
  // The ERROR line of a read whose retries ended at its deadline.
  void logGivingUp(uint64_t offset, uint32_t attempt, const Exception& e) const;
  // Copies part of a kept block and notes it read; whether the block is now read through.
  // Runs without mutex_: only the read in progress touches a kept block's coverage then.
  bool copyOut(PrefetchedBlock& entry, uint32_t offsetInBlock, uint32_t size, uint8_t* destination);
  // The kept blocks that hold the start of [offset, offset + size), up to the first that is
  // not kept; their number.
  using KeptRun = std::array<PrefetchedBlock*, 8>;
  size_t findKeptBlocks(uint64_t offset, uint64_t size, KeptRun& run) LYR_REQUIRES(mutex_);
  bool stepStream(Streams::iterator stream, uint32_t chunkIndex, uint32_t blockIndex,
                  std::chrono::microseconds timeout) LYR_REQUIRES(mutex_);
  void updateReadWindow() LYR_REQUIRES(mutex_);

  uint32_t blocksInChunk() const { return static_cast<uint32_t>(chunkSize_ / kLyrBlockSize); }
  void cleanup() LYR_REQUIRES(mutex_);
  void dropRangeLocked(uint64_t offset, uint64_t size) LYR_REQUIRES(mutex_);
  void dropAllLocked() LYR_REQUIRES(mutex_);

  const uint64_t chunkSize_;
  StripePrefetchService& stripePrefetchService_;
  const ChunkserverAccess access_;

  Mutex mutex_ LYR_ACQUIRED_BEFORE(throughputMutex_);
  CondVar inUseCondition_;  // with mutex_: isInUse_ was cleared
  Stopwatch lastCleanup_ LYR_GUARDED_BY(mutex_);
  uint64_t fileLength_ LYR_GUARDED_BY(mutex_) = 0;
  TransientMap<uint32_t, ChunkInfo> chunks_ LYR_GUARDED_BY(mutex_);
  uint64_t prefetchOffsetBegin_ LYR_GUARDED_BY(mutex_) = 0;
  uint64_t prefetchOffsetEnd_ LYR_GUARDED_BY(mutex_) = 0;
  bool prefetchActive_ LYR_GUARDED_BY(mutex_) = false;
  // Start offsets of recent reads, oldest first.
  std::deque<uint64_t> readHistory_ LYR_GUARDED_BY(mutex_);
  uint32_t readWindow_ LYR_GUARDED_BY(mutex_);
  // Most recently used first. A busy thread reads through one stream with mutex_ released; no
  // other thread touches the streams while isInUse_ is set.
  Streams streams_ LYR_GUARDED_BY(mutex_);
  PrefetchedBlocks prefetchedBlocks_ LYR_GUARDED_BY(mutex_);
  std::list<BlockKey> ageList_ LYR_GUARDED_BY(mutex_);  // keys of prefetchedBlocks_, oldest first
  bool isInUse_ LYR_GUARDED_BY(mutex_) = false;
  bool readInProgress_ LYR_GUARDED_BY(mutex_) = false;
};

}  // namespace lyr
