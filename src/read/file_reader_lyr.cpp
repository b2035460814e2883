/*
 * Serves byte ranges of one file from 64 KiB blocks that are fetched a stripe at a time and kept
 * until read through, aged out or dropped. A read copies what is kept, fetches the rest through
 * per-chunk streams, then sets a read-ahead window that workers advance with prefetchStep. mutex_
 * guards the shared state but is released around network calls and copying. During a network call
 * made under BusyFlag the streams belong to one thread, and readInProgress_ keeps cleanup from
 * freeing blocks that a read points to. Code that changes streams must therefore first call
 * waitUntilNotInUse.
 */
#include "read/file_reader_lyr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "config/configuration.h"
#include "core/duration.h"
#include "core/logging.h"
#include "core/stats_registry.h"
#include "master/master_client.h"
#include "read/stripe_prefetch_service.h"

namespace lyr {

namespace {

constexpr int64_t kTickCleanupAfterNs = 250'000'000;
// A read waits 100 ms longer than a tick or a prefetch step before it cleans up, so it does so
// only when neither of them managed to in time.
constexpr int64_t kReadCleanupAfterNs = 350'000'000;
// Lower bound for the number of blocks a read leaves kept, however small the configured maximum
// request is.
constexpr uint64_t kMinKeptBlockCap = 42;
// With both limits applied, offset + size stays below 2^61, so the sums and the rounding up in
// dropRangeLocked cannot wrap.
constexpr uint64_t kMaxDropOffset = (uint64_t{1} << 60) - 1;
constexpr uint64_t kMaxDropSize = uint64_t{1} << 60;

// Rounds up: 100000 bytes in blocks of 65536 give 2, and 0 gives 0. The value must leave room for
// adding divisor - 1 without overflow.
uint64_t ceilDiv(uint64_t value, uint64_t divisor) {
  return (value + divisor - 1) / divisor;
}

// The members are references into the registry, looked up once when the single instance is built,
// so counting costs no lookup by name.
struct FileReaderLyrStats {
  static StatsRegistry::Counter& counter(const char* name) {
    return StatsRegistry::instance().getCounter(std::string("FileReaderLyr.") + name);
  }
  static FileReaderLyrStats& instance() {
    static FileReaderLyrStats stats;
    return stats;
  }

  StatsRegistry::Counter& created = counter("created");
  StatsRegistry::Counter& streamsCreated = counter("streams.created");
  StatsRegistry::Counter& streamsDropped = counter("streams.dropped");
  StatsRegistry::Counter& requestsTotal = counter("enqueued-requests.total");
  StatsRegistry::Counter& requestsInitial = counter("enqueued-requests.initial");
  StatsRegistry::Counter& requestsContinuation = counter("enqueued-requests.continuation");
  StatsRegistry::Counter& metadataRequests = counter("metadata-requests");
  StatsRegistry::Counter& stripesTotal = counter("stripes.total");
  StatsRegistry::Counter& stripesFailed = counter("stripes.failed");
  StatsRegistry::Counter& prefetchedTotal = counter("stripes.prefetched.total");
  StatsRegistry::Counter& prefetchedCold = counter("stripes.prefetched.cold");
  StatsRegistry::Counter& prefetchedWarm = counter("stripes.prefetched.warm");
  StatsRegistry::Counter& prefetchedDraining = counter("stripes.prefetched.draining");
  StatsRegistry::Counter& readSyncTotal = counter("stripes.read-sync.total");
  StatsRegistry::Counter& readSyncCold = counter("stripes.read-sync.cold");
  StatsRegistry::Counter& readSyncWarm = counter("stripes.read-sync.warm");
  StatsRegistry::Counter& blocksFetched = counter("blocks.fetched");
  StatsRegistry::Counter& blocksUnused = counter("blocks.unused");
  StatsRegistry::Counter& blocksUsed = counter("blocks.used");
  StatsRegistry::Counter& prefetchHit = counter("blocks.prefetch-hit");
  StatsRegistry::Counter& prefetchMiss = counter("blocks.prefetch-miss");
};

// Builds the instance during static initialisation, so the counters are registered before a reader
// exists. Nothing reads this reference.
[[maybe_unused]] const FileReaderLyrStats& kBindStatsEarly = FileReaderLyrStats::instance();

FileReaderLyrStats& stats() {
  return FileReaderLyrStats::instance();
}

// gConfiguration must be set before the first reader is constructed. It is dereferenced anew on
// each call, so no reader keeps its own copy of a setting.
const Configuration& config() {
  return *gConfiguration;
}

}  // namespace

// ---- streams ----

FileReaderLyr::Stream::Stream(uint32_t chunkIndex, const ChunkInfo& info, uint32_t blocksInChunk,
                              const ChunkserverAccess& access)
    : chunkIndex(chunkIndex), chunkId(info.chunkId) {
  // A chunk id of kEmptyChunkId marks a hole: the stream gets no stripe reader and stands only for
  // the fact that this chunk reads as zeros. Methods that use stripeReader must allow for null or
  // be called on real chunks only.
  if (chunkId != kEmptyChunkId) {
    stripeReader = std::make_unique<StripeReader>(info.chunkId, info.chunkVersion, info.locations,
                                                  blocksInChunk, access);
  }
}

// The requested range is half-open in stripes, so equal ends mean that nothing is on its way.
bool FileReaderLyr::Stream::hasBlocksRequested() const {
  if (stripeReader == nullptr) return false;
  auto [begin, end] = stripeReader->requestedStripeRange();
  return begin != end;
}

bool FileReaderLyr::Stream::hasBlockRequested(uint32_t blockIndex) const {
  if (stripeReader == nullptr) return false;
  auto [begin, end] = stripeReader->requestedStripeRange();
  // Stripes are the unit of requests: with 3 blocks in a stripe, block 7 lies in stripe 2 and
  // counts as requested when the range is [1, 3).
  const uint32_t stripe = blockIndex / stripeReader->blocksInStripe();
  return begin <= stripe && stripe < end;
}

uint64_t FileReaderLyr::Stream::requestedBlocks() const {
  if (stripeReader == nullptr) return 0;
  auto [begin, end] = stripeReader->requestedStripeRange();
  return uint64_t{end - begin} * stripeReader->blocksInStripe();
}

// Has no null check. Callers first make sure through hasBlocksRequested that there is a stripe
// reader with a stripe pending.
uint32_t FileReaderLyr::Stream::firstRequestedBlock() const {
  return stripeReader->requestedStripeRange().first * stripeReader->blocksInStripe();
}

// Keeps a pipeline of at most 2 * window stripes going. A stream with nothing pending starts at
// the stripe of blockIndex with up to twice the window; later calls add up to one window once no
// more than one window is left. With 3 blocks in a stripe, window 2 and blocks [4, 10), the first
// call requests stripes 1 to 3, as the range ends at stripe 4. A window of 0 requests a single
// stripe and never adds to it.
void FileReaderLyr::Stream::request(uint32_t blockIndex, uint32_t blockRangeEnd, uint32_t window) {
  LYR_ASSERT(stripeReader != nullptr);
  LYR_ASSERT(blockIndex < blockRangeEnd);
  const uint32_t k = stripeReader->blocksInStripe();
  const uint32_t stripeRangeEnd = static_cast<uint32_t>(ceilDiv(blockRangeEnd, k));
  auto [begin, end] = stripeReader->requestedStripeRange();
  if (begin == end) {
    const uint32_t stripeIndexToRequest = blockIndex / k;
    LYR_ASSERT(stripeIndexToRequest < stripeRangeEnd);
    const uint32_t count =
        window == 0 ? 1 : std::min(2 * window, stripeRangeEnd - stripeIndexToRequest);
    stripeReader->requestStripes(stripeIndexToRequest, count);
    stats().requestsTotal.fetch_add(1);
    stats().requestsInitial.fetch_add(1);
  } else if (window > 0) {
    // New stripes are appended at the end of the pending range, so the block must already lie in
    // it; otherwise the caller would read stripes that never bring the block.
    LYR_ASSERT(hasBlockRequested(blockIndex));
    if (end - begin <= window && end < stripeRangeEnd) {
      // The addition is cut at the range: with stripes [1, 3) pending, window 2 and range end 4,
      // one stripe is added, not two.
      stripeReader->requestStripes(end, std::min(window, stripeRangeEnd - end));
      stats().requestsTotal.fetch_add(1);
      stats().requestsContinuation.fetch_add(1);
    }
  }
}

Stripe FileReaderLyr::Stream::readStripe(const Deadline& deadline) {
  Stripe stripe = stripeReader->read(deadline);
  // The stripe reader is not told its place in the file. The index is set here because getBlock
  // lets keepBlock build its key from the chunk index in each block.
  stripe.setChunkIndex(chunkIndex);
  return stripe;
}

void FileReaderLyr::Stream::releaseConnections() {
  if (stripeReader != nullptr) stripeReader->releaseConnections();
}

// ---- kept blocks ----

FileReaderLyr::PrefetchedBlock::PrefetchedBlock(DataCacheBlock block, Clock& clock)
    : block(std::move(block)), coverage(kLyrBlockSize), expiry(kKeptBlockLifetime, clock) {
  // Counted once per entry built from a fetched block; the destructor adds the matching used or
  // unused count.
  stats().blocksFetched.fetch_add(1);
}

FileReaderLyr::PrefetchedBlock::~PrefetchedBlock() {
  // An entry whose buffer has gone elsewhere is not counted, so a block is counted where it ends
  // its life. One byte read is enough to make it used.
  if (block.buffer.isAllocated()) {
    (coverage.empty() ? stats().blocksUnused : stats().blocksUsed).fetch_add(1);
  }
}

FileReaderLyr::PrefetchedBlocks::iterator FileReaderLyr::keepBlock(DataCacheBlock block) {
  const BlockKey key{block.chunkIndex, block.blockIndex};
  auto it = prefetchedBlocks_.find(key);
  if (it != prefetchedBlocks_.end()) {
    // Already kept: the stored entry keeps its data, coverage and expiry and becomes newest.
    ageList_.splice(ageList_.end(), ageList_, it->second.age);
    // A duplicate never becomes an entry, so the counts its constructor and destructor would have
    // made are made here. That way fetched less used and unused remains the number of blocks still
    // kept.
    stats().blocksFetched.fetch_add(1);
    stats().blocksUnused.fetch_add(1);
    return it;
  }
  it = prefetchedBlocks_.emplace(key, PrefetchedBlock(std::move(block), clock_)).first;
  // The entry and its place in ageList_ point at each other: the list holds the key, the entry
  // holds the list iterator. Both must be added and removed together, as eraseBlock does.
  it->second.age = ageList_.insert(ageList_.end(), key);
  return it;
}

void FileReaderLyr::keepStripe(Stripe& stripe, uint32_t chunkIndex) {
  while (!stripe.empty()) {
    DataCacheBlock block = stripe.takeFirstBlock();
    block.chunkIndex = chunkIndex;
    keepBlock(std::move(block));
  }
}

// The list node goes first because its iterator is stored in the map entry, which the second line
// destroys.
void FileReaderLyr::eraseBlock(PrefetchedBlocks::iterator block) {
  ageList_.erase(block->second.age);
  prefetchedBlocks_.erase(block);
}

bool FileReaderLyr::isKept(uint64_t offset) const {
  const uint64_t chunk = offset / chunkSize_;
  // Without this check the cast below would cut the index to 32 bits and look up a block of some
  // other chunk.
  if (chunk > std::numeric_limits<uint32_t>::max()) return false;
  const BlockKey key{static_cast<uint32_t>(chunk),
                     static_cast<uint32_t>(offset % chunkSize_ / kLyrBlockSize)};
  return prefetchedBlocks_.contains(key);
}

// Returns the first kept block in the range, or the end of the range if there is none, so that a
// request stops before data already held. With blocks 5 and 9 kept, the range [2, 8) gives 5 and
// [6, 8) gives 8.
uint32_t FileReaderLyr::firstFetchedBlock(uint32_t chunkIndex, uint32_t blockRangeBegin,
                                          uint32_t blockRangeEnd) const {
  LYR_ASSERT(blockRangeBegin <= blockRangeEnd);
  auto first = prefetchedBlocks_.lower_bound({chunkIndex, blockRangeBegin});
  if (first != prefetchedBlocks_.end() && first->first.first == chunkIndex &&
      first->first.second < blockRangeEnd) {
    LYR_ASSERT(first->first.second >= blockRangeBegin);
    return first->first.second;
  }
  return blockRangeEnd;
}

// Shortens a range so that read-ahead stops where a remembered read began, since that part was
// already asked for. The offset is rounded up to a block, so a block that the earlier read entered
// midway is still fetched. Offset 100000 in the chunk gives boundary 2 and cuts [0, 10) to [0, 2).
// The range only shrinks, so the lowest matching boundary wins. A boundary equal to
// blockRangeBegin leaves an empty range, which callers must allow for.
uint32_t FileReaderLyr::cutAtHistory(uint32_t chunkIndex, uint32_t blockRangeBegin,
                                     uint32_t blockRangeEnd) const {
  for (uint64_t offset : readHistory_) {
    if (offset / chunkSize_ != chunkIndex) continue;
    const uint64_t boundary = ceilDiv(offset % chunkSize_, kLyrBlockSize);
    if (blockRangeBegin <= boundary && boundary < blockRangeEnd) {
      blockRangeEnd = static_cast<uint32_t>(boundary);
    }
  }
  return blockRangeEnd;
}

// ---- construction, status, maintenance ----

FileReaderLyr::FileReaderLyr(std::string path, uint32_t inode, uint8_t openMode,
                             MasterClient& masterClient,
                             StripePrefetchService& stripePrefetchService, ChunkserverAccess access,
                             Clock& clock)
    : FileReader(std::move(path), inode, openMode, masterClient, clock),
      chunkSize_(masterClient.getChunkSize()),
      stripePrefetchService_(stripePrefetchService),
      access_(access),
      lastCleanup_(clock),
      chunks_(kChunkInfoLifetime, clock),
      readWindow_(config().minReadWindow) {
  stats().created.fetch_add(1);
}

FileReaderLyr::~FileReaderLyr() {
  for (Stream& stream : streams_) {
    // An exception leaving a destructor would end the process, so a failed release is logged and
    // the remaining streams still get their turn.
    try {
      stream.releaseConnections();
    } catch (const Exception& e) {
      LYR_LOG_WARNING << "FileReaderLyr: releasing connections of " << path_ << ": " << e.what();
    }
  }
}

FileReader::Status FileReaderLyr::describe() {
  MutexLock lock(mutex_);
  Status status;
  status.objectStorage = false;
  // Takes throughputMutex_ while mutex_ is held. This order, mutex_ first, is the one cleanup uses
  // as well.
  status.readBandwidth = readBandwidth();
  status.readWindow = readWindow_;
  status.caching = !dropAfterRead_;
  status.readAhead = !prefetchDisabled_;
  status.size = fileLength_;
  status.streams = streams_.size();
  status.readyBlocks = prefetchedBlocks_.size();
  status.lastCleanup = lastCleanup_.elapsedNs();
  status.prefetchOffset = prefetchOffsetBegin_;
  status.prefetchSize = prefetchOffsetEnd_ - prefetchOffsetBegin_;
  // While the flag is set, another thread may be working in a stripe reader without mutex_, so the
  // streams' requested ranges must not be read here.
  if (isInUse_) {
    status.requestedBlocks = kRequestedBlocksUnknown;
  } else {
    status.requestedBlocks = 0;
    for (const Stream& stream : streams_) status.requestedBlocks += stream.requestedBlocks();
  }
  return status;
}

void FileReaderLyr::tick() {
  // Never waits: a reader whose lock is taken is aged at a later tick.
  if (!mutex_.tryLock()) return;
  MutexLock lock(mutex_, std::adopt_lock);
  // Both flags matter: isInUse_ means that a thread is using a stream, readInProgress_ that a read
  // holds pointers to kept blocks. cleanup would destroy either under them.
  if (!isInUse_ && !readInProgress_ && lastCleanup_.elapsedNs() > kTickCleanupAfterNs) {
    cleanup();
  }
}

// Needs mutex_ held, no busy flag set, and no read holding pointers to kept blocks. It drops
// expired blocks, idle streams and expired chunk information, and lets the reader forget its
// earlier access pattern step by step.
void FileReaderLyr::cleanup() {
  lastCleanup_.reset();
  {
    MutexLock throughputLock(throughputMutex_);
    throughput_.expire(clock_.now());
    // Once no bytes are left in the throughput window, the read window learnt from the old speed
    // no longer applies and starts again at the minimum.
    if (throughput_.rate() == 0) readWindow_ = config().minReadWindow;
  }
  while (!ageList_.empty()) {
    auto oldest = prefetchedBlocks_.find(ageList_.front());
    // The walk stops at the first entry that has not expired. An entry that keepBlock moved to the
    // end keeps its old expiry, so it may stay until those before it are gone.
    if (!oldest->second.expiry.expired()) break;
    eraseBlock(oldest);
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    // Streams awaiting stripes are allowed 3 s of idleness, those with nothing pending 1 s. Holes
    // have no connections and stay until a drop or a search for another chunk's stream removes
    // them.
    const bool idle = it->stripeReader != nullptr &&
                      (it->hasBlocksRequested() ? it->stripeReader->anyReaderIdleOver3s()
                                                : it->stripeReader->anyReaderIdleOver1s());
    if (idle) {
      it->releaseConnections();
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  // One offset is forgotten per cleanup, so old reads gradually stop cutting the read-ahead short.
  if (!readHistory_.empty()) readHistory_.pop_front();
  chunks_.removeExpired();
}

// ---- busy protocol ----

// Marks the reader busy for its life. Made and destroyed with mutex_ held: declare a
// ScopedUnlock after it, so that mutex_ is held again (also when an exception leaves) before the
// flag is cleared and every waiter woken.
class FileReaderLyr::BusyFlag {
 public:
  explicit BusyFlag(FileReaderLyr& owner) LYR_REQUIRES(owner.mutex_) : owner_(owner) {
    // The flag is not nested: a method that holds it must not call requestChunk or readStripe,
    // which set it themselves.
    LYR_ASSERT(!owner.isInUse_);
    owner.isInUse_ = true;
  }
  ~BusyFlag() {
    owner_.mutex_.assertHeld();  // the ScopedUnlock declared after this flag took it back
    owner_.isInUse_ = false;
    // Every waiter looks again: one that finds its work done must not leave the others asleep.
    owner_.inUseCondition_.notifyAll();
  }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  FileReaderLyr& owner_;
};

// Returns with mutex_ held and the flag clear. The wait releases mutex_, so whatever the caller
// looked up before, such as a missing block or a stream, must be looked up again afterwards.
void FileReaderLyr::waitUntilNotInUse(const Deadline& deadline, MutexLock& lock) {
  while (isInUse_) {
    const int64_t waitNs = deadline.remainingNs();
    // The deadline may run on another clock: it is asked again after each wake-up.
    inUseCondition_.waitUntil(lock,
                              std::chrono::steady_clock::now() + std::chrono::nanoseconds(waitNs));
    // The flag is tested before the deadline, so a reader that becomes free just as time runs out
    // is still used.
    if (isInUse_ && deadline.expired()) {
      throw TimeoutException("timeout while waiting for read/prefetch to complete (" +
                             formatDuration(std::chrono::nanoseconds(waitNs), false) + ")");
    }
  }
}

ChunkReadInfo FileReaderLyr::requestChunk(uint32_t chunkIndex) {
  // The order of these two declarations matters. On leaving, also by an exception, the
  // ScopedUnlock takes mutex_ back first, and only then does the BusyFlag clear the flag and wake
  // the waiters.
  BusyFlag busy(*this);
  ScopedUnlock unlocked(mutex_);
  stats().metadataRequests.fetch_add(1);
  return masterClient_.readChunk(inode_, chunkIndex);
}

// Reads the next pending stripe without holding mutex_. On failure the stream is destroyed before
// the exception goes on, so the caller's iterator is dead and must not be touched in a handler.
Stripe FileReaderLyr::readStripe(Streams::iterator stream, const Deadline& deadline) {
  LYR_ASSERT(stream->hasBlocksRequested());
  try {
    // Both objects live only inside the try block, so the handler below runs with mutex_ held and
    // the busy flag already cleared.
    BusyFlag busy(*this);
    ScopedUnlock unlocked(mutex_);
    stats().stripesTotal.fetch_add(1);
    return stream->readStripe(deadline);
  } catch (...) {
    // The chunk's locations may be stale and the stream's connections are in an unknown state.
    chunks_.erase(stream->chunkIndex);
    // The connections are not released first: their state is unknown, so they go with the stream.
    // Together with the erased chunk entry this makes a retry ask the master again and open a new
    // stream.
    removeStream(stream, false);
    prefetchActive_ = false;
    stats().stripesFailed.fetch_add(1);
    throw;
  }
}

// ---- chunk information and streams ----

const FileReaderLyr::ChunkInfo& FileReaderLyr::getChunkInfo(uint32_t chunkIndex) {
  // On a miss, mutex_ is released during the master's answer, so other threads may change what the
  // busy flag does not protect. The returned reference points into chunks_; findOrCreateStream
  // copies it before doing anything else.
  if (!chunks_.contains(chunkIndex)) {
    ChunkReadInfo reply = requestChunk(chunkIndex);
    chunks_.insert(chunkIndex, {reply.chunkId, reply.chunkVersion, std::move(reply.locations)});
  }
  return chunks_.at(chunkIndex).value;
}

// Takes the length from a chunk reply and drops what the change made stale. The caller must have
// waited for the busy flag to clear, since streams may be removed.
void FileReaderLyr::refreshLength(uint32_t chunkIndex) {
  ChunkReadInfo reply = requestChunk(chunkIndex);
  const uint64_t length = reply.fileLength;
  // After a truncation no cached byte can be relied on, even below the new end, because the file
  // may have been cut further and then grown again.
  if (length < fileLength_) {
    dropAllLocked();
  } else if (length > fileLength_) {
    // The drop begins at the block that holds the old end, since its tail was fetched when the
    // file stopped there. Growth from 100000 to 200000 bytes drops blocks 1 to 3 and keeps block
    // 0.
    dropRangeLocked(fileLength_, length - fileLength_);
  }
  // Set after the drops, because they compare with the old length and dropAllLocked sets it to 0.
  fileLength_ = length;
  chunks_.erase(chunkIndex);
  chunks_.insert(chunkIndex, {reply.chunkId, reply.chunkVersion, std::move(reply.locations)});
}

FileReaderLyr::Streams::iterator FileReaderLyr::findOrCreateStream(uint32_t chunkIndex,
                                                                   uint32_t blockIndex) {
  auto idle = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->chunkIndex != chunkIndex) continue;
    // A hole serves any block of its chunk, and a stream that already awaits the block gives it
    // soonest. Failing both, a stream of this chunk with nothing pending is reused for its
    // connections.
    if (it->isHole() || it->hasBlockRequested(blockIndex)) return it;
    if (!it->hasBlocksRequested()) idle = it;
  }
  if (idle != streams_.end()) return idle;

  // Before a new stream is opened, those of other chunks with nothing pending are closed, so a
  // reader moving through a file does not collect connections. Streams with stripes on their way
  // stay, even several for one chunk.
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->chunkIndex != chunkIndex && !it->hasBlocksRequested()) {
      it->releaseConnections();
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  // Copied, not bound by reference, so the stream is built from values that do not depend on the
  // entry staying in chunks_.
  const ChunkInfo info = getChunkInfo(chunkIndex);
  streams_.emplace_back(chunkIndex, info, blocksInChunk(), access_);
  stats().streamsCreated.fetch_add(1);
  return std::prev(streams_.end());
}

void FileReaderLyr::trimStreams() {
  // At least one stream is allowed even when the setting is 0, because getBlock goes on to use the
  // stream it has just moved to the front.
  const size_t limit = std::max<uint32_t>(config().maxStreamsPerDescriptor, 1);
  while (streams_.size() > limit) {
    // The last stream is the one that has gone longest without a synchronous read, or one that
    // read-ahead has appended since.
    removeStream(std::prev(streams_.end()), true);
    stats().streamsDropped.fetch_add(1);
  }
}

void FileReaderLyr::removeStream(Streams::iterator stream, bool releaseConnections) {
  if (releaseConnections) stream->releaseConnections();
  streams_.erase(stream);
}

// ---- dropping ----

void FileReaderLyr::dropRangeLocked(uint64_t offset, uint64_t size) {
  const uint64_t end = offset + size;
  // Both ranges are half-open: a block that ends exactly at offset, or begins at end, is not
  // touched.
  auto overlaps = [&](uint64_t begin, uint64_t length) {
    return begin < end && begin + length > offset;
  };
  if (size > 0) {
    const uint64_t firstChunk = offset / chunkSize_;
    if (firstChunk <= std::numeric_limits<uint32_t>::max()) {
      auto it = prefetchedBlocks_.lower_bound(
          {static_cast<uint32_t>(firstChunk),
           static_cast<uint32_t>((offset % chunkSize_) / kLyrBlockSize)});
      // Keys are ordered by chunk and then block, so the walk starts at the block holding offset
      // and ends at the first block that begins at or after end.
      while (it != prefetchedBlocks_.end() &&
             it->first.first * chunkSize_ + uint64_t{it->first.second} * kLyrBlockSize < end) {
        eraseBlock(it++);
      }
    }
    for (auto it = streams_.begin(); it != streams_.end();) {
      const uint64_t chunkStart = it->chunkIndex * chunkSize_;
      // Pending stripes may carry the old data, so their stream goes. A stream with nothing
      // pending holds no bytes and keeps its connections. A hole counts with its whole chunk,
      // which may have been written since.
      const bool hit =
          it->isHole()
              ? overlaps(chunkStart, chunkSize_)
              : it->hasBlocksRequested() &&
                    overlaps(chunkStart + uint64_t{it->firstRequestedBlock()} * kLyrBlockSize,
                             it->requestedBlocks() * kLyrBlockSize);
      if (hit) {
        it->releaseConnections();
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    if (prefetchOffsetBegin_ != prefetchOffsetEnd_ &&
        overlaps(prefetchOffsetBegin_, prefetchOffsetEnd_ - prefetchOffsetBegin_)) {
      // Only the activity is stopped; the window's bounds stay until the next read or
      // startPrefetch sets new ones.
      prefetchActive_ = false;
    }
  }
  // Holes in the range may have been written: ask again. Real chunks keep their locations.
  const uint64_t firstChunk = offset / chunkSize_;
  const uint64_t endChunk = ceilDiv(end, chunkSize_);
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    if (it->second.value.chunkId == kEmptyChunkId && it->first >= firstChunk &&
        it->first < endChunk) {
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
}

void FileReaderLyr::dropAllLocked() {
  for (Stream& stream : streams_) stream.releaseConnections();
  streams_.clear();
  prefetchedBlocks_.clear();
  ageList_.clear();
  prefetchOffsetBegin_ = prefetchOffsetEnd_ = 0;
  chunks_.clear();
  // With length 0 the next read of at least one byte goes past the known end and so asks the
  // master again.
  fileLength_ = 0;
}

void FileReaderLyr::dropRange(uint64_t offset, uint64_t size) {
  // An offset this large is ignored, and a huge size, such as one meaning the rest of the file, is
  // cut before the addition in dropRangeLocked.
  if (offset > kMaxDropOffset) return;
  size = std::min(size, kMaxDropSize);
  MutexLock lock(mutex_);
  waitUntilNotInUse(Deadline(config().requestTimeout), lock);
  dropRangeLocked(offset, size);
}

void FileReaderLyr::dropAll() {
  MutexLock lock(mutex_);
  waitUntilNotInUse(Deadline(config().requestTimeout), lock);
  dropAllLocked();
}

// ---- reading ----

void FileReaderLyr::updateReadWindow() {
  const Configuration& c = config();
  // The window grows with the measured speed in MiB per second, raised to an exponent and scaled.
  // With coefficient 0.5 and exponent 1, 10 MiB/s gives 5 stripes if the bounds allow it.
  // Fractions are cut off.
  const double mibPerSecond = static_cast<double>(readBandwidth()) / 1048576.0;
  const double window = c.readWindowCoefficient * std::pow(mibPerSecond, c.readWindowExponent);
  // The bounds are tested on the double, so the cast below only sees a value between them that
  // fits the target type.
  if (window <= c.minReadWindow) {
    readWindow_ = c.minReadWindow;
  } else if (window >= c.maxReadWindow) {
    readWindow_ = c.maxReadWindow;
  } else {
    readWindow_ = static_cast<uint32_t>(window);
  }
}

// Returns the kept entry of one block, fetching its stripe if needed, or {false, null} for a hole.
// The pointer is used after mutex_ is released. It stays valid because map entries do not move
// and, during a read, nothing but that read erases them.
std::pair<bool, FileReaderLyr::PrefetchedBlock*> FileReaderLyr::getBlock(
    uint32_t chunkIndex, uint32_t blockIndex, uint32_t readBlockRangeEnd,
    uint32_t prefetchBlockRangeEnd, const Deadline& deadline) {
  LYR_ASSERT(blockIndex < readBlockRangeEnd);
  LYR_ASSERT(readBlockRangeEnd <= prefetchBlockRangeEnd);
  const BlockKey key{chunkIndex, blockIndex};
  MutexLock lock(mutex_);
  auto kept = prefetchedBlocks_.find(key);
  if (kept != prefetchedBlocks_.end()) {
    stats().prefetchHit.fetch_add(1);
    return {true, &kept->second};
  }
  stats().prefetchMiss.fetch_add(1);
  prefetchActive_ = false;  // a synchronous read goes before read-ahead
  // The worker holding the flag may be fetching this very block, hence the second lookup after the
  // wait.
  waitUntilNotInUse(deadline, lock);
  kept = prefetchedBlocks_.find(key);
  if (kept != prefetchedBlocks_.end()) return {true, &kept->second};

  auto stream = findOrCreateStream(chunkIndex, blockIndex);
  // The stream must be at the front before trimStreams runs, since that removes streams from the
  // back. Splicing leaves the iterator valid.
  streams_.splice(streams_.begin(), streams_, stream);
  trimStreams();
  if (stream->isHole()) return {false, nullptr};

  uint32_t end = readBlockRangeEnd;
  // When another stream still has stripes pending, the request covers just the read itself, so
  // that read-ahead does not pile up on several streams at once.
  const bool othersActive = std::any_of(streams_.begin(), streams_.end(), [&](const Stream& s) {
    return &s != &*stream && s.hasBlocksRequested();
  });
  if (!othersActive && readBlockRangeEnd < prefetchBlockRangeEnd) {
    // Only the part beyond the read may be cut by the history. The blocks the caller needs now are
    // requested even if they were read before.
    end = cutAtHistory(chunkIndex, readBlockRangeEnd, prefetchBlockRangeEnd);
  }
  // Stops before the next kept block. The wanted block is known to be absent, so the range keeps
  // at least that one block, as the assertion checks.
  end = firstFetchedBlock(chunkIndex, blockIndex, end);
  LYR_ASSERT(blockIndex < end);

  PrefetchedBlock* noted = nullptr;
  // A stream already under way may first bring stripes that lie before the wanted one. Their
  // blocks are kept as well, and each round tops up the pipeline through request.
  while (noted == nullptr) {
    (stream->hasBlocksRequested() ? stats().readSyncWarm : stats().readSyncCold).fetch_add(1);
    stats().readSyncTotal.fetch_add(1);
    stream->request(blockIndex, end, readWindow_);
    LYR_ASSERT(stream->hasBlockRequested(blockIndex));
    Stripe stripe = readStripe(stream, deadline);
    while (!stripe.empty()) {
      auto entry = keepBlock(stripe.takeFirstBlock());
      if (entry->first == key) noted = &entry->second;
    }
  }
  return {true, noted};
}

// Retries unresponsive chunk servers at once, until the deadline. Each attempt starts afresh,
// because readStripe has removed the failed stream and the chunk's locations. A timeout is final,
// and other exceptions pass through without a log entry here.
std::pair<bool, FileReaderLyr::PrefetchedBlock*> FileReaderLyr::getBlockWithRetries(
    uint64_t offset, uint32_t chunkIndex, uint32_t blockIndex, uint32_t readBlockRangeEnd,
    uint32_t prefetchBlockRangeEnd, const Deadline& deadline) {
  for (uint32_t attempt = 0;; ++attempt) {
    try {
      auto result =
          getBlock(chunkIndex, blockIndex, readBlockRangeEnd, prefetchBlockRangeEnd, deadline);
      if (attempt > 0) {
        LYR_LOG_INFO << "Recovered from errors when reading " << path_ << " at offset " << offset;
      }
      return result;
    } catch (const ChunkserversUnresponsiveException& e) {
      if (deadline.expired()) {
        logGivingUp(offset, attempt, e);
        throw;
      }
      LYR_LOG_WARNING << "Could not read data from " << path_ << " at offset " << offset
                      << " (attempt " << attempt + 1 << "; will retry): " << e.what();
    } catch (const TimeoutException& e) {
      logGivingUp(offset, attempt, e);
      throw;
    }
  }
}

void FileReaderLyr::logGivingUp(uint64_t offset, uint32_t attempt, const Exception& e) const {
  // The retries end at the request's deadline: why the read fails is logged once, here, where
  // the path and the last failure are known; the caller gets the failure unchanged.
  LYR_LOG_ERROR << "Could not read data from " << path_ << " at offset " << offset << " (attempt "
                << attempt + 1 << "; giving up): " << e.what();
}

// Copies part of a block and notes it as read. Returns true when the ranges copied so far cover
// the whole block, which tells the caller that it can be dropped. Reading bytes 0 to 4095 alone
// leaves the block kept for the next read.
bool FileReaderLyr::copyOut(PrefetchedBlock& entry, uint32_t offsetInBlock, uint32_t size,
                            uint8_t* destination) {
  LYR_ASSERT(offsetInBlock + size <= kLyrBlockSize);
  std::memcpy(destination, entry.block.data() + offsetInBlock, size);
  entry.coverage.add(offsetInBlock, size);
  return entry.coverage.full();
}

// The entry is destroyed by this call, so the reference must not be used afterwards.
void FileReaderLyr::eraseBlock(const PrefetchedBlock& entry) {
  eraseBlock(prefetchedBlocks_.find({entry.block.chunkIndex, entry.block.blockIndex}));
}

// Collects the unbroken run of kept blocks from the start of the range, up to the capacity of run,
// and stops at the first gap. For offset 100000 and size 100000 it looks at positions 100000,
// 131072 and 196608, three blocks at most. Anything after a gap is left to getBlock.
size_t FileReaderLyr::findKeptBlocks(uint64_t offset, uint64_t size, KeptRun& run) {
  size_t count = 0;
  for (uint64_t at = offset; at < offset + size && count < run.size();
       at = (at / kLyrBlockSize + 1) * kLyrBlockSize) {
    const uint64_t chunk = at / chunkSize_;
    if (chunk > std::numeric_limits<uint32_t>::max()) break;
    auto kept = prefetchedBlocks_.find(
        {static_cast<uint32_t>(chunk), static_cast<uint32_t>(at % chunkSize_ / kLyrBlockSize)});
    if (kept == prefetchedBlocks_.end()) break;
    run[count++] = &kept->second;
  }
  return count;
}

FileReader::ReadResult FileReaderLyr::read(uint64_t offset, uint64_t size, uint64_t prefetch,
                                           uint8_t* destination, const Deadline& deadline) {
  const Configuration& c = config();
  MutexLock lock(mutex_);
  if (dropAfterRead_) {
    prefetchActive_ = false;
    waitUntilNotInUse(deadline, lock);
    // Nothing may survive from an earlier read in this mode. Streams with pending stripes would
    // deliver data requested before this read, so they go too, while idle ones keep their
    // connections.
    prefetchedBlocks_.clear();
    ageList_.clear();
    std::erase_if(streams_, [](const Stream& s) { return s.hasBlocksRequested(); });
  }

  const uint64_t minRequest = c.prefetchMinRequestSize.count();
  const uint64_t maxRequest = c.prefetchMaxRequestSize.count();
  uint64_t readAhead = 0;
  if (!prefetchDisabled_ && prefetch != 0) {
    // The hint is held between the configured minimum and maximum, and the minimum wins if the two
    // contradict each other. A hint of 0 is not raised.
    readAhead = std::max(std::min(prefetch, maxRequest), minRequest);
  }

  // Testing size first keeps the subtraction from wrapping below zero. With length 100, a read of
  // 50 bytes at 60 gives 60 > 50 and asks for the length again, as the file may have grown.
  if (size > fileLength_ || offset > fileLength_ - size) {
    prefetchActive_ = false;
    waitUntilNotInUse(deadline, lock);
    // The length comes with any chunk's reply; an index past the protocol's range is never
    // sent (it would name another chunk), the chunk at the known end is asked instead.
    uint64_t chunk = offset / chunkSize_;
    if (chunk > std::numeric_limits<uint32_t>::max()) {
      chunk = std::min<uint64_t>(fileLength_ / chunkSize_, std::numeric_limits<uint32_t>::max());
    }
    refreshLength(static_cast<uint32_t>(chunk));
  }
  const uint64_t length = fileLength_;
  if (offset >= length) {
    size = 0;
    readAhead = 0;
  } else {
    // First the read is cut at the end of the file, then the read-ahead at what is left behind it.
    // With length 1000000, 200000 bytes at 900000 become 100000 bytes and no read-ahead.
    size = std::min(size, length - offset);
    readAhead = std::min(readAhead, length - offset - size);
  }
  // offset moves along with the copying below; the end-of-file test still needs where the read
  // began.
  const uint64_t firstOffset = offset;

  readHistory_.push_back(offset);
  while (readHistory_.size() > c.readRequestsToRemember) readHistory_.pop_front();
  recordRead(size);
  // Comes after recordRead so that this read counts towards the window its own requests use.
  updateReadWindow();
  // The blocks kept for the start of the read are found under this lock, copied without it and
  // dropped, once read through, when it is taken again at the end.
  KeptRun kept;
  const size_t keptCount = findKeptBlocks(offset, size, kept);
  stats().prefetchHit.fetch_add(keptCount);
  // From here until it is cleared, tick and stepStream do not run cleanup, so the pointers in kept
  // stay valid without mutex_. Workers may still add blocks, which leaves existing entries in
  // place.
  readInProgress_ = true;

  uint64_t copied = 0;
  try {
    ScopedUnlock unlocked(mutex_);
    uint64_t remaining = size;
    for (size_t piece = 0; piece < keptCount; ++piece) {
      const uint32_t offsetInBlock = static_cast<uint32_t>(offset % kLyrBlockSize);
      const uint32_t length =
          static_cast<uint32_t>(std::min<uint64_t>(remaining, kLyrBlockSize - offsetInBlock));
      // The result is ignored here, because erasing needs mutex_. The loop after the read checks
      // the coverage of these blocks again.
      copyOut(*kept[piece], offsetInBlock, length, destination);
      offset += length;
      destination += length;
      copied += length;
      remaining -= length;
    }
    while (remaining > 0) {
      const uint64_t chunk = offset / chunkSize_;
      const uint64_t inChunk = offset % chunkSize_;
      const uint32_t offsetInBlock = static_cast<uint32_t>(offset % kLyrBlockSize);
      const uint32_t piece =
          static_cast<uint32_t>(std::min<uint64_t>(remaining, kLyrBlockSize - offsetInBlock));
      if (chunk > std::numeric_limits<uint32_t>::max()) {
        // No chunk can lie there: the protocol's chunk indexes end before it.
        std::memset(destination, 0, piece);
      } else {
        // Exclusive block limits within this chunk; a read that goes on into the next chunk is cut
        // here and continues there. In a 64 MiB chunk, 200000 bytes at 67000000 give the limit
        // 1024. prefetchEnd adds the read-ahead and is thus never below readEnd, as getBlock
        // requires.
        const auto readEnd = static_cast<uint32_t>(
            ceilDiv(std::min(inChunk + remaining, chunkSize_), kLyrBlockSize));
        const auto prefetchEnd = static_cast<uint32_t>(
            ceilDiv(std::min(inChunk + remaining + readAhead, chunkSize_), kLyrBlockSize));
        auto [found, entry] = getBlockWithRetries(offset, static_cast<uint32_t>(chunk),
                                                  static_cast<uint32_t>(inChunk / kLyrBlockSize),
                                                  readEnd, prefetchEnd, deadline);
        if (found) {
          // A block read to its end is dropped at once, so a long sequential read does not hold
          // all its data in memory.
          if (copyOut(*entry, offsetInBlock, piece, destination)) {
            MutexLock erasing(mutex_);
            eraseBlock(*entry);
          }
        } else {
          std::memset(destination, 0, piece);
        }
      }
      offset += piece;
      destination += piece;
      copied += piece;
      remaining -= piece;
    }
  } catch (...) {
    // mutex_ is held again here, because the ScopedUnlock was destroyed before the handler began.
    // Without this reset cleanup would stay blocked after a failed read.
    readInProgress_ = false;
    throw;
  }
  readInProgress_ = false;
  for (size_t piece = 0; piece < keptCount; ++piece) {
    if (kept[piece]->coverage.full()) eraseBlock(*kept[piece]);
  }
  if (lastCleanup_.elapsedNs() > kReadCleanupAfterNs) {
    // Asks the worker to stop after its current stripe, so that the wait for the streams is short.
    prefetchActive_ = false;
    waitUntilNotInUse(deadline, lock);
    cleanup();
  }
  // Room for twice the largest read-ahead, rounded up to blocks. A maximum of 4 MiB gives 128
  // blocks; 1 MiB would give 32, so the minimum of 42 applies. The oldest blocks go first.
  const uint64_t cap = std::max(kMinKeptBlockCap, (2 * maxRequest + kLyrBlockSize - 1) >> 16);
  while (prefetchedBlocks_.size() > cap) {
    eraseBlock(prefetchedBlocks_.find(ageList_.front()));
  }
  const ReadResult result{copied, firstOffset + size >= length};
  if (prefetchDisabled_) return result;
  prefetchActive_ = true;
  // By now offset is the end of the read, so the window begins with the first byte the caller has
  // not received.
  prefetchOffsetBegin_ = offset;
  prefetchOffsetEnd_ = offset + readAhead;
  // A worker is woken once the blocks kept ahead of the reader cover less than half the
  // read-ahead: it then fetches the other half in one go, instead of two blocks per read. With
  // no read-ahead it is woken only to drain streams that still have stripes requested: waking
  // it after every random read would cost a thread switch and a turn at mutex_ for nothing.
  // While a worker holds the busy flag the streams are its own: it is woken without a look.
  const bool drain = readAhead == 0 && (isInUse_ || std::any_of(streams_.begin(), streams_.end(),
                                                                [](const Stream& s) {
                                                                  return s.hasBlocksRequested();
                                                                }));
  if (drain || (readAhead > 0 && !isKept(offset + readAhead / 2))) {
    lock.unlock();  // the woken worker starts with it
    // The queue gets a shared reference, which keeps the reader alive until a worker has dealt
    // with it, even if the file is closed meanwhile.
    stripePrefetchService_.enqueue(shared_from_this());
  }
  return result;
}

// ---- read-ahead ----

void FileReaderLyr::startPrefetch(uint64_t offset, uint64_t size) {
  MutexLock lock(mutex_);
  if (prefetchDisabled_ || size == 0) return;
  const Configuration& c = config();
  prefetchOffsetBegin_ = offset;
  prefetchActive_ = true;
  // Limits the size as read does for its hint, with the minimum winning over the maximum.
  prefetchOffsetEnd_ =
      offset + std::max<uint64_t>(std::min<uint64_t>(size, c.prefetchMaxRequestSize.count()),
                                  c.prefetchMinRequestSize.count());
  stripePrefetchService_.enqueue(shared_from_this());
}

void FileReaderLyr::stopPrefetch() {
  MutexLock lock(mutex_);
  prefetchActive_ = false;
}

bool FileReaderLyr::prefetchStep(std::chrono::microseconds timeout) {
  MutexLock lock(mutex_);
  LYR_ASSERT(prefetchOffsetBegin_ <= prefetchOffsetEnd_);
  // A cleared prefetchActive_ ends the worker's turn. Reads use this to get the streams before
  // read-ahead does.
  if (prefetchDisabled_ || !prefetchActive_) return false;
  waitUntilNotInUse(Deadline(timeout), lock);

  // Cuts the window to the known length. While that is still 0 the window becomes empty, and only
  // streams with pending stripes give the step any work.
  if (prefetchOffsetBegin_ >= fileLength_) {
    prefetchOffsetBegin_ = prefetchOffsetEnd_ = fileLength_;
  } else if (prefetchOffsetEnd_ > fileLength_) {
    prefetchOffsetEnd_ = fileLength_;
  }
  // Streams with stripes on their way are served first.
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->hasBlocksRequested()) {
      // This applies to stripes outside the window too: they must be taken off the stream before
      // it can serve another place.
      return stepStream(it, it->chunkIndex, it->firstRequestedBlock(), timeout);
    }
  }
  if (prefetchOffsetBegin_ == prefetchOffsetEnd_) return false;

  const uint64_t blocksPerChunk = chunkSize_ / kLyrBlockSize;
  uint64_t chunk = prefetchOffsetBegin_ / chunkSize_;
  uint64_t block = (prefetchOffsetBegin_ % chunkSize_) / kLyrBlockSize;
  while (true) {
    if (chunk > std::numeric_limits<uint32_t>::max()) return false;
    const BlockKey key{static_cast<uint32_t>(chunk), static_cast<uint32_t>(block)};
    // Kept blocks at the start of the window are passed over, which moves its beginning to the
    // next block or to the next chunk's block 0. If the whole window is kept, it ends up empty and
    // the step reports no more work.
    if (prefetchedBlocks_.contains(key)) {
      if (block + 1 < blocksPerChunk) {
        ++block;
      } else {
        ++chunk;
        block = 0;
      }
      prefetchOffsetBegin_ = chunk * chunkSize_ + block * kLyrBlockSize;
      if (prefetchOffsetBegin_ >= prefetchOffsetEnd_) {
        prefetchOffsetBegin_ = prefetchOffsetEnd_;
        return false;
      }
      continue;
    }
    auto stream = findOrCreateStream(key.first, key.second);
    // findOrCreateStream may have released mutex_ to ask the master, and a read may have cleared
    // the flag in that time. It then goes first, and the new stream stays for it to use.
    if (!prefetchActive_ || stream->isHole()) return false;
    return stepStream(stream, key.first, key.second, timeout);
  }
}

// Requests what the window still lacks in this chunk, then reads one stripe and keeps its blocks.
// Returns false only when there was nothing to read. An error from readStripe passes on with the
// stream already removed.
bool FileReaderLyr::stepStream(Streams::iterator stream, uint32_t chunkIndex, uint32_t blockIndex,
                               std::chrono::microseconds timeout) {
  const bool hadRequests = stream->hasBlocksRequested();
  const uint64_t start = chunkIndex * chunkSize_ + uint64_t{blockIndex} * kLyrBlockSize;
  const bool outsideWindow = prefetchOffsetBegin_ == prefetchOffsetEnd_ ||
                             start >= prefetchOffsetEnd_ ||
                             start + kLyrBlockSize <= prefetchOffsetBegin_;
  if (outsideWindow) {
    // Outside the window nothing new is requested. Stripes already on their way are still read,
    // which empties the stream for reuse.
    if (!hadRequests) return false;
    stats().prefetchedDraining.fetch_add(1);
  } else {
    // Ask for the part of the window that lies in this chunk.
    const uint64_t chunks = ceilDiv(prefetchOffsetEnd_, chunkSize_);
    if (uint64_t{chunkIndex} + 1 <= chunks) {
      // The last chunk of the window is limited by the window's end, earlier ones by the chunk
      // size. With 64 MiB chunks and a window ending at 67300000, chunk 0 has the limit 1024 and
      // chunk 1, with 191136 bytes, the limit 3.
      const uint64_t byteLimit = uint64_t{chunkIndex} + 1 < chunks
                                     ? chunkSize_
                                     : prefetchOffsetEnd_ - chunkIndex * chunkSize_;
      const auto limit = static_cast<uint32_t>(ceilDiv(byteLimit, kLyrBlockSize));
      if (blockIndex < limit) {
        const uint32_t kept = firstFetchedBlock(chunkIndex, blockIndex, limit);
        if (blockIndex < kept) {
          // Both cuts can leave an empty range, which request does not accept, hence the test
          // before the call.
          const uint32_t end = cutAtHistory(chunkIndex, blockIndex, kept);
          if (blockIndex < end) stream->request(blockIndex, end, readWindow_);
        }
      }
    }
    if (!stream->hasBlocksRequested()) return false;
    (hadRequests ? stats().prefetchedWarm : stats().prefetchedCold).fetch_add(1);
  }

  stats().prefetchedTotal.fetch_add(1);
  Stripe stripe = readStripe(stream, Deadline(timeout));

  // Move the window past the stripe.
  const uint64_t n = stripe.size();
  const uint64_t stripeStart =
      chunkIndex * chunkSize_ + (stripe.firstBlockIndex() / n) * n * kLyrBlockSize;
  // The last stripe may reach beyond the chunk: with 3 blocks in a stripe and 1024 in a chunk it
  // starts at block 1023, and its end is cut to the chunk's end.
  const uint64_t stripeEnd =
      std::min(stripeStart + n * kLyrBlockSize, (uint64_t{chunkIndex} + 1) * chunkSize_);
  // The window moves only if the stripe overlaps it. A stripe of blocks 6 to 8 in chunk 0 ends at
  // 589824, so the window [400000, 2000000) then begins there. A stripe that reaches the window's
  // end leaves it empty.
  if (stripeStart != stripeEnd && prefetchOffsetBegin_ != prefetchOffsetEnd_ &&
      stripeStart < prefetchOffsetEnd_ && stripeEnd > prefetchOffsetBegin_) {
    if (stripeEnd >= prefetchOffsetEnd_) {
      prefetchOffsetBegin_ = prefetchOffsetEnd_;
    } else if (prefetchOffsetBegin_ <= stripeEnd) {
      prefetchOffsetBegin_ = stripeEnd;
    }
  }
  keepStripe(stripe, chunkIndex);
  // A read may be copying from kept blocks while this worker holds mutex_, so cleanup waits until
  // no read is running.
  if (!readInProgress_ && lastCleanup_.elapsedNs() > kTickCleanupAfterNs) cleanup();
  return true;
}

void FileReaderLyr::prepare(std::chrono::microseconds timeout) {
  MutexLock lock(mutex_);
  // A stream or block left from earlier use would break the assumption that chunk 0's first
  // stripes are the only ones requested.
  LYR_ASSERT(prefetchedBlocks_.empty());
  LYR_ASSERT(streams_.empty());
  waitUntilNotInUse(Deadline(timeout), lock);
  // One reply brings both the file length and the place of chunk 0, so the first read within that
  // length needs no request to the master for this chunk.
  ChunkReadInfo reply = requestChunk(0);
  fileLength_ = reply.fileLength;
  chunks_.insert(0, {reply.chunkId, reply.chunkVersion, std::move(reply.locations)});
  const ChunkInfo info = chunks_.at(0).value;
  // An empty file or a hole at the start has nothing to fetch; what was learnt stays for the first
  // read.
  if (fileLength_ == 0 || info.chunkId == kEmptyChunkId) return;

  Stream& stream = streams_.emplace_back(0, info, blocksInChunk(), access_);
  stats().streamsCreated.fetch_add(1);
  // A file that reaches into a second chunk fills the whole block range of chunk 0; a shorter one
  // is limited by its own length, so 100000 bytes give 2 blocks.
  const uint64_t blockRangeEnd = ceilDiv(fileLength_, chunkSize_) >= 2
                                     ? ceilDiv(chunkSize_, kLyrBlockSize)
                                     : ceilDiv(fileLength_, kLyrBlockSize);
  stream.request(0, static_cast<uint32_t>(blockRangeEnd), readWindow_);
  // The stripes stay pending on the stream, where getBlock finds them through hasBlockRequested
  // when the first read comes. mutex_ is held during this call, so other calls on the reader wait
  // and a tick skips it.
  stream.stripeReader->sendRequests(Deadline(timeout));
}

}  // namespace lyr
