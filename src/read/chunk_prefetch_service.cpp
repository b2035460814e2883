/*
 * Turns a request for one path into prepared readers for the files expected next, and hands each
 * reader to at most one open. Requests are queued by the reading side and drained on the worker
 * thread, where the number in the file name is interpreted, successors are looked up and their
 * entries go from creating to ready or failed. An open waits on the shared condition while its
 * entry is being created, then moves the reader out. One counter orders preparations and
 * modifications, and comparing the two numbers tells whether a prepared reader may still be used.
 */
#include "read/chunk_prefetch_service.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "config/configuration.h"
#include "core/deadline.h"
#include "core/gauge_registry.h"
#include "core/logging.h"
#include "core/stats_registry.h"
#include "master/master_client.h"
#include "read/file_reader_lyr.h"

namespace lyr {

namespace {

// Writes within this distance of a read range are flushed before it (21 blocks).
constexpr uint64_t kFlushMargin = 21 * uint64_t{kLyrBlockSize};

struct ChunkPrefetchStats {
  static StatsRegistry::Counter& counter(const char* name) {
    return StatsRegistry::instance().getCounter(std::string("ChunkPrefetch.") + name);
  }
  static ChunkPrefetchStats& instance() {
    static ChunkPrefetchStats stats;
    return stats;
  }

  StatsRegistry::Counter& requestsTotal = counter("requests.total");
  StatsRegistry::Counter& requestsFailed = counter("requests.failed");
  StatsRegistry::Counter& readersCreated = counter("readers.created");
  StatsRegistry::Counter& readersPrefetched = counter("readers.prefetched");
  StatsRegistry::Counter& readersUsed = counter("readers.used");
  StatsRegistry::Counter& readersDropped = counter("readers.dropped");
  Gauge& requestsPending = GaugeRegistry::instance().gauge("ChunkPrefetch.requests.pending");
};

[[maybe_unused]] const ChunkPrefetchStats& kBindStatsEarly = ChunkPrefetchStats::instance();

ChunkPrefetchStats& stats() {
  return ChunkPrefetchStats::instance();
}

}  // namespace

// Moving out the shared pointer leaves the source with a null reader, so the destructor of a
// moved-from ready entry counts nothing as dropped.
ChunkPrefetchService::ReaderEntry::ReaderEntry(ReaderEntry&& other) noexcept
    : state(other.state),
      inode(other.inode),
      reader(std::move(other.reader)),
      preparedAt(other.preparedAt) {}

ChunkPrefetchService::ReaderEntry::~ReaderEntry() {
  if (state == State::kReady && reader != nullptr) {
    stats().readersDropped.fetch_add(1);
  }
}

ChunkPrefetchService::ChunkPrefetchService(MasterClient& masterClient,
                                           StripePrefetchService& stripePrefetchService,
                                           ObjectStoreReaderFactory objectStoreReaderFactory,
                                           FlushBeforeRead flushBeforeRead,
                                           ChunkserverAccess access,
                                           WritesPending writesPending, Clock& clock)
    : masterClient_(masterClient),
      stripePrefetchService_(stripePrefetchService),
      objectStoreReaderFactory_(std::move(objectStoreReaderFactory)),
      flushBeforeRead_(std::move(flushBeforeRead)),
      writesPending_(std::move(writesPending)),
      access_(access),
      clock_(clock),
      patterns_(parseSequencePredictionPatterns(gConfiguration->prefetchPatterns)) {
  worker_.start("ChunkPrefetchService worker", std::chrono::seconds(1),
                [this] { processRequests(); });
}

ChunkPrefetchService::~ChunkPrefetchService() = default;

void ChunkPrefetchService::enqueueRequest(const std::string& path) {
  {
    MutexLock lock(mutex_);
    requests_.push_back({path, ScopedGaugeIncrement(stats().requestsPending)});
  }
  worker_.trigger();
}

void ChunkPrefetchService::processRequests() {
  MutexLock lock(mutex_);
  while (!requests_.empty()) {
    // Taken off the queue first, because processing releases the mutex and other threads may
    // append meanwhile; the request's gauge increment lives until its files are done.
    Request request = std::move(requests_.front());
    requests_.pop_front();
    processRequest(request.path);
  }
  readers_.removeExpired();
  sequenceModes_.removeExpired();
  nextFiles_.removeExpired();
  forgetOldModifications();
}

// Numbers come from one counter: an entry prepared at 7 is stale once its inode has a modification
// numbered 8, while a preparation begun afterwards gets 9 and is fresh.
bool ChunkPrefetchService::isStale(const ReaderEntry& entry) const {
  auto it = lastModification_.find(entry.inode);
  return it != lastModification_.end() && it->second > entry.preparedAt;
}

// A modification matters only to an entry whose preparation began before it, so those older than
// the oldest remaining entry can go. With no entries the bound is one past the counter and the
// whole map is emptied.
void ChunkPrefetchService::forgetOldModifications() {
  uint64_t oldest = modificationSequence_ + 1;
  for (const auto& [path, entry] : readers_) oldest = std::min(oldest, entry.value.preparedAt);
  std::erase_if(lastModification_, [oldest](const auto& item) { return item.second < oldest; });
}

// Prepares up to prefetch-files successors of the path. A remembered mode is followed directly;
// otherwise the walk goes on while all readings of the number give the same successor, and at the
// first disagreement the files that exist settle it. A path that fits no pattern prepares nothing
// and counts as failed.
void ChunkPrefetchService::processRequest(const std::string& path) {
  const uint32_t wanted = gConfiguration->prefetchFiles;
  if (wanted == 0) return;
  stats().requestsTotal.fetch_add(1);
  uint32_t done = 0;
  auto prepared = [&](const std::string& next) LYR_REQUIRES(mutex_) {
    // Only the immediate successor is linked, as prefetchNextFile() looks one file ahead.
    if (done == 0) nextFiles_.insert(path, next);
    ++done;
  };
  auto analyses = [this](const std::string& member) {
    std::vector<SequenceAnalysis> valid;
    for (NumberMode mode : kNumberModes) {
      SequenceAnalysis analysis = getNextWildcardedPart(patterns_, member, mode);
      if (analysis.valid) valid.push_back(std::move(analysis));
    }
    return valid;
  };

  // A sequence whose reading of the number proved right lately is followed in that mode.
  std::optional<SequenceAnalysis> sequence;
  uint64_t nextNumberStep = 1;
  std::vector<SequenceAnalysis> candidates;
  for (NumberMode mode : kNumberModes) {
    SequenceAnalysis analysis = getNextWildcardedPart(patterns_, path, mode);
    if (!analysis.valid) continue;
    const std::string id = generateSequenceId(analysis);
    if (sequenceModes_.contains(id) && sequenceModes_.at(id).value == analysis.mode) {
      sequence = std::move(analysis);
      break;
    }
    candidates.push_back(std::move(analysis));
  }

  if (!sequence) {
    // While every reading names the same next file, follow it.
    while (!candidates.empty()) {
      const std::string next = generateNextFilePath(candidates.front());
      bool agree = true;
      for (const SequenceAnalysis& candidate : candidates) {
        agree = agree && generateNextFilePath(candidate) == next;
      }
      if (!agree) break;
      // A missing file ends the sequence: with all readings agreeing, there is no other candidate
      // to try.
      if (!prefetchFile(next)) {
        candidates.clear();
        break;
      }
      prepared(next);
      if (done == wanted) break;
      candidates = analyses(next);
    }
    // The readings disagree: the first whose next file exists decides the mode.
    if (!candidates.empty() && done < wanted) {
      for (const SequenceAnalysis& candidate : candidates) {
        const std::string next = generateNextFilePath(candidate);
        if (!prefetchFile(next)) continue;
        sequenceModes_.insert(generateSequenceId(candidate), candidate.mode);
        prepared(next);
        sequence = candidate;
        // The candidate's own successor, number + 1, has just been prepared, so the loop below
        // goes on at number + 2.
        nextNumberStep = 2;
        break;
      }
    }
  }

  if (sequence) {
    for (uint64_t step = nextNumberStep; done < wanted; ++step) {
      const std::string next = generateFilePath(*sequence, sequence->number + step);
      if (!prefetchFile(next)) break;
      prepared(next);
    }
  }
  if (done == 0) stats().requestsFailed.fetch_add(1);
}

// Returns whether the file counts as existing. An entry already there answers without a look-up:
// anything but a failed one, even one used or opened directly, lets the sequence go on past it.
bool ChunkPrefetchService::prefetchFile(const std::string& path) {
  if (readers_.contains(path)) {
    return readers_.at(path).value.state != ReaderEntry::State::kFailed;
  }
  ReaderEntry creating(ReaderEntry::State::kCreating);
  creating.preparedAt = ++modificationSequence_;
  const uint64_t preparedAt = creating.preparedAt;
  // Inserted before the mutex is released, so that an open arriving during the look-up finds the
  // entry and waits for it.
  readers_.insert(path, std::move(creating));

  uint32_t inode = 0;
  std::shared_ptr<FileReader> reader;
  bool ok = true;
  bool writesPending = false;
  {
    ScopedUnlock unlocked(mutex_);
    try {
      const LookupResult found = masterClient_.lookupPath(path);
      inode = found.inode;
      // What the servers hold may be older than this client's writes: no reader is prepared
      // from it (writes that begin later mark the entry stale themselves).
      writesPending = writesPending_ && writesPending_(inode);
      if (!writesPending) reader = prepareReader(path, found);
    } catch (...) {
      ok = false;  // the file counts as absent until the entry expires
    }
  }

  // The entry may have vanished while the mutex was free. Its replacement keeps the first number,
  // so a modification recorded during the preparation still compares as newer.
  if (!readers_.contains(path)) {
    ReaderEntry creating(ReaderEntry::State::kCreating);
    creating.preparedAt = preparedAt;
    readers_.insert(path, std::move(creating));
  }
  auto& entry = readers_.at(path);
  if (ok) {
    entry.value.state = ReaderEntry::State::kReady;
    entry.value.inode = inode;
    entry.value.reader = std::move(reader);
    if (writesPending) {
      // The entry is ready with a null reader here; the newer number makes isStale() true, which
      // keeps the users of ready entries from touching that pointer.
      lastModification_[inode] = ++modificationSequence_;  // stale from the start
    }
  } else {
    entry.value.state = ReaderEntry::State::kFailed;
  }
  entry.deadline.reset();
  // All waiters share one condition whatever their path, so each must wake and look at its own
  // entry.
  condition_.notify_all();
  return ok;
}

std::shared_ptr<FileReader> ChunkPrefetchService::prepareReader(const std::string& path,
                                                                const LookupResult& found) {
  std::shared_ptr<FileReader> reader;
  if ((found.attributes.flags & FileAttributes::kFlagObjectStorageStub) != 0) {
    reader = objectStoreReaderFactory_(path, found.inode, kPreparedOpenMode);
  } else {
    reader = std::make_shared<FileReaderLyr>(path, found.inode, kPreparedOpenMode, masterClient_,
                                             stripePrefetchService_, access_);
  }
  stats().readersCreated.fetch_add(1);
  reader->prepare(gConfiguration->csConnectTimeout);
  if (gConfiguration->prefetchEagerly) {
    stats().readersPrefetched.fetch_add(1);
    startDataPrefetch(*reader, found.inode);
  }
  return reader;
}

void ChunkPrefetchService::startDataPrefetch(FileReader& reader, uint32_t inode) {
  const uint64_t size = gConfiguration->prefetchMaxRequestSize.count();
  // Pending data of this client has to be flushed before the prefetch reads the range; the flush
  // reaches past the prefetched range by the margin.
  if (flushBeforeRead_) flushBeforeRead_(inode, 0, size + kFlushMargin);
  reader.startPrefetch(0, size);
}

void ChunkPrefetchService::prefetchNextFile(const std::string& path) {
  MutexLock lock(mutex_);
  try {
    if (!nextFiles_.contains(path)) return;
    const std::string next = nextFiles_.at(path).value;
    if (!readers_.contains(next)) return;
    ReaderEntry& entry = readers_.at(next).value;
    if (entry.state == ReaderEntry::State::kReady && !isStale(entry)) {
      startDataPrefetch(*entry.reader, entry.inode);
    }
    stats().readersPrefetched.fetch_add(1);
  } catch (...) {
    // A failed start only loses the head start of the next file.
  }
}

std::shared_ptr<FileReader> ChunkPrefetchService::takePrefetchedReader(
    uint32_t inode, const std::string& path, std::chrono::microseconds timeout) {
  // Set before locking, so time spent waiting for the mutex uses up the timeout too.
  const Deadline deadline(timeout, clock_);
  MutexLock lock(mutex_);
  while (!deadline.expired()) {
    if (!readers_.contains(path)) return nullptr;
    // Looked up again on each turn: the wait releases the mutex, and the entry may be replaced or
    // gone afterwards.
    auto& entry = readers_.at(path);
    switch (entry.value.state) {
      case ReaderEntry::State::kCreating:
        clock_.waitUntil(condition_, lock, deadline.expiryTime());
        break;
      case ReaderEntry::State::kReady:
        if (entry.value.inode != inode || isStale(entry.value)) {
          // Another file under that path now, or data this client has overwritten since.
          readers_.erase(path);
          return nullptr;
        } else {
          std::shared_ptr<FileReader> reader = std::move(entry.value.reader);
          // The entry stays as used, so a second open gets nothing and the worker does not prepare
          // the file again while it lasts.
          entry.value.state = ReaderEntry::State::kUsed;
          entry.deadline.reset();
          stats().readersUsed.fetch_add(1);
          return reader;
        }
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// The entry carries no reader: while it lasts, prefetchFile() builds nothing for the path and
// takePrefetchedReader() returns at once.
void ChunkPrefetchService::markOpenedDirectly(const std::string& path) {
  MutexLock lock(mutex_);
  ReaderEntry opened(ReaderEntry::State::kOpenedDirectly);
  opened.preparedAt = modificationSequence_;
  readers_.insert(path, std::move(opened));
}

void ChunkPrefetchService::inodeModified(uint32_t inode) {
  MutexLock lock(mutex_);
  if (readers_.empty()) return;  // entries made later begin after this modification
  lastModification_[inode] = ++modificationSequence_;
}

}  // namespace lyr
