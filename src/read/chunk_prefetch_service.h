// ChunkPrefetchService: prepares readers for files about to be opened. When a file is first read
// through a descriptor, its worker thread recognises the numbered sequence the file belongs to,
// looks the next prefetch-files files up at the master, builds and prepares a reader for each
// (for a chunk-server file: its first chunk's locations and a first stream with requests on their
// way) and keeps it for about a second; an open of one of these files takes the prepared reader.
// When a file has been read to its end, its successor's reader starts prefetching data.
// Writes and truncations of this client make a prepared reader's data stale: the data service
// reports them with inodeModified() (before and after each change), and such a reader is never
// handed to an open; nor is one whose inode had writes pending when its preparation began.
// Thread-safe. mutex_ guards the request queue, the three maps and their entries; the worker
// releases it only inside prefetchFile (master look-up, reader construction and preparation).
// Lock order: mutex_, then the worker thread's mutex; mutex_, then the flush hook's locks and a
// reader's own mutex (prefetchNextFile). Nothing is raised to callers; failures of a preparation
// only mark its entry failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/sequence_pattern.h"
#include "core/clock.h"
#include "core/periodic_operation_thread.h"
#include "core/scoped_gauge_increment.h"
#include "read/chunkserver_access.h"
#include "read/file_reader.h"
#include "read/path_sequence_predictor.h"
#include "read/reader_hooks.h"
#include "read/transient_map.h"

namespace lyr {

class MasterClient;
struct LookupResult;
class StripePrefetchService;

class ChunkPrefetchService {
 public:
  static constexpr std::chrono::seconds kEntryLifetime{1};
  // Open mode of prepared readers: read-ahead allowed, data kept.
  static constexpr uint8_t kPreparedOpenMode = 1;

  // Reads prefetch-patterns, prefetch-files, prefetch-eagerly and the sizes from the
  // configuration, and starts the worker. `clock` times an open's wait for a reader being
  // prepared.
  ChunkPrefetchService(MasterClient& masterClient, StripePrefetchService& stripePrefetchService,
                       ObjectStoreReaderFactory objectStoreReaderFactory,
                       FlushBeforeRead flushBeforeRead,
                       ChunkserverAccess access = ChunkserverAccess::processWide(),
                       WritesPending writesPending = {}, Clock& clock = defaultClock());
  ChunkPrefetchService(const ChunkPrefetchService&) = delete;
  ChunkPrefetchService& operator=(const ChunkPrefetchService&) = delete;
  // Stops the worker first; prepared readers never used count as dropped.
  ~ChunkPrefetchService();

  // A file is read for the first time through a descriptor that may read ahead.
  void enqueueRequest(const std::string& path);
  // A read of `path` reached the end of the file: the prepared successor starts prefetching.
  void prefetchNextFile(const std::string& path);
  // The prepared reader of the file, waiting up to `timeout` for one being prepared; none when
  // there is none, it failed, was taken, belongs to another inode or went stale.
  std::shared_ptr<FileReader> takePrefetchedReader(uint32_t inode, const std::string& path,
                                                   std::chrono::microseconds timeout);
  // An open built its own reader for the path.
  void markOpenedDirectly(const std::string& path);
  // This client wrote to or truncated the inode: readers prepared for it are stale.
  void inodeModified(uint32_t inode);

 private:
  struct Request {
    std::string path;
    ScopedGaugeIncrement pending;
  };

  struct ReaderEntry {
    enum class State : uint32_t {
      kCreating = 0,
      kReady = 1,
      kFailed = 2,
      kOpenedDirectly = 3,
      kUsed = 4,
    };
    explicit ReaderEntry(State state) : state(state) {}
    ReaderEntry(ReaderEntry&& other) noexcept;
    ReaderEntry& operator=(ReaderEntry&&) = delete;
    ~ReaderEntry();

    State state;
    uint32_t inode = 0;
    std::shared_ptr<FileReader> reader;
    uint64_t preparedAt = 0;  // modification sequence number when preparation began
  };
  void processRequests() LYR_EXCLUDES(mutex_);
  void processRequest(const std::string& path) LYR_REQUIRES(mutex_);
  // Releases the mutex while the reader is built.
  bool prefetchFile(const std::string& path) LYR_REQUIRES(mutex_);
  // Builds the reader of a file just looked up and prepares it (mutex_ not held).
  std::shared_ptr<FileReader> prepareReader(const std::string& path, const LookupResult& found);
  void startDataPrefetch(FileReader& reader, uint32_t inode);
  // Whether this client modified the entry's inode after its preparation began.
  bool isStale(const ReaderEntry& entry) const LYR_REQUIRES(mutex_);
  void forgetOldModifications() LYR_REQUIRES(mutex_);

  MasterClient& masterClient_;
  StripePrefetchService& stripePrefetchService_;
  const ObjectStoreReaderFactory objectStoreReaderFactory_;
  const FlushBeforeRead flushBeforeRead_;
  const WritesPending writesPending_;  // empty: no writes of this client to wait for
  const ChunkserverAccess access_;
  Clock& clock_;
  const std::vector<SequencePattern> patterns_;

  Mutex mutex_;
  // With mutex_: a reader being built is ready or failed. Of the _any kind so that the clock
  // can carry out the timed wait on a MutexLock.
  std::condition_variable_any condition_;
  std::deque<Request> requests_ LYR_GUARDED_BY(mutex_);
  TransientMap<std::string, ReaderEntry> readers_ LYR_GUARDED_BY(mutex_){kEntryLifetime};
  TransientMap<std::string, NumberMode> sequenceModes_ LYR_GUARDED_BY(mutex_){kEntryLifetime};
  TransientMap<std::string, std::string> nextFiles_ LYR_GUARDED_BY(mutex_){kEntryLifetime};
  uint64_t modificationSequence_ LYR_GUARDED_BY(mutex_) = 0;
  // inode -> sequence number of its last modification; only while some entry may care.
  std::unordered_map<uint32_t, uint64_t> lastModification_ LYR_GUARDED_BY(mutex_);
  PeriodicOperationThread worker_;  // last: stopped before the rest goes
};

}  // namespace lyr
