// FileReader: the data reader of one open descriptor. The data service asks it for byte ranges
// and tells it which cached data went stale; its maintenance thread ticks it; the stripe
// prefetch workers step its read-ahead; the chunk prefetch service prepares readers ahead of
// their open. Always created as a shared object (make_shared): queues and maps hold shared
// references, and a reader hands out references to itself.
// Thread-safe: implementations take their own locks. The data service never runs two of read,
// dropRange and dropAll of one file at once, and implementations rely on that.
// throughputMutex_ is a leaf lock: nothing else is taken while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/deadline.h"
#include "core/thread_annotations.h"
#include "core/throughput_meter.h"

namespace lyr {

class MasterClient;

// The state of a reader, one row of the open-files listing.
struct FileReaderStatus {
  bool objectStorage = false;   // an object-store reader
  uint64_t readBandwidth = 0;   // bytes per second over the throughput window
  uint32_t readWindow = 0;      // read window in stripes (0 for object-store readers)
  bool caching = true;          // keeps data beyond the read that fetched it
  bool readAhead = true;        // may read ahead
  uint64_t size = 0;            // file length as the reader knows it, 0 until known
  uint64_t streams = 0;         // open streams to chunk servers
  uint64_t readyBlocks = 0;     // fetched 64 KiB blocks kept for later reads
  int64_t lastCleanup = 0;      // nanoseconds since the reader's last cleanup
  uint64_t prefetchOffset = 0;  // current read-ahead window, bytes
  uint64_t prefetchSize = 0;
  uint64_t requestedBlocks = 0;  // requested and not yet read; kRequestedBlocksUnknown when busy
  bool operator==(const FileReaderStatus&) const = default;
};

class FileReader : public std::enable_shared_from_this<FileReader> {
 public:
  using Status = FileReaderStatus;
  static constexpr uint64_t kRequestedBlocksUnknown = ~uint64_t{0};

  // Open-mode bits the readers look at.
  static constexpr uint8_t kOpenNoReadAhead = 0x08;
  static constexpr uint8_t kOpenDirect = 0x10;  // neither read-ahead nor kept data

  struct ReadResult {
    uint64_t bytes = 0;
    bool endOfFile = false;  // offset + bytes reached the file length
    bool operator==(const ReadResult&) const = default;
  };

  // `clock` measures the read bandwidth (and, in implementations, ages caches).
  FileReader(std::string path, uint32_t inode, uint8_t openMode, MasterClient& masterClient,
             Clock& clock = defaultClock());
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  virtual ~FileReader() = default;

  // Copies the file's bytes [offset, offset + size) to `destination` (room for `size` bytes):
  // cut at the end of the file, zeros where no chunk holds data. `prefetch` hints how many bytes
  // the caller expects to read next (0: none). Throws when the data cannot be had by the
  // deadline (TimeoutException, ChunkserversUnresponsiveException) and passes on the
  // stripe reader's and master client's errors; bytes already copied are not reported then.
  virtual ReadResult read(uint64_t offset, uint64_t size, uint64_t prefetch, uint8_t* destination,
                          const Deadline& deadline) = 0;
  // Starts reading [offset, offset + size) in the background; returns at once.
  virtual void startPrefetch(uint64_t /*offset*/, uint64_t /*size*/) {}
  // Stops background read-ahead; data already fetched stays.
  virtual void stopPrefetch() {}
  // Forgets every cached byte and what was learnt of the file (length, chunk locations).
  virtual void dropAll() {}
  // Forgets cached bytes that overlap [offset, offset + size).
  virtual void dropRange(uint64_t /*offset*/, uint64_t /*size*/) {}
  // One bounded unit of read-ahead; true when more may remain. May throw.
  virtual bool prefetchStep(std::chrono::microseconds /*timeout*/) { return false; }
  // On a reader nobody has read from: learns what the first read needs and starts it.
  virtual void prepare(std::chrono::microseconds /*timeout*/) {}
  // Ages caches; never waits for running reads. The base lets the throughput meter expire.
  virtual void tick();
  virtual Status describe() = 0;

  // Bytes per second read through this reader over the last 1.5 s.
  uint64_t readBandwidth();

  const std::string& path() const { return path_; }
  uint32_t inode() const { return inode_; }
  bool dropAfterRead() const { return dropAfterRead_; }
  bool prefetchDisabled() const { return prefetchDisabled_; }

 protected:
  // Counts `bytes` served by a read in the throughput meter.
  void recordRead(uint64_t bytes);

  MasterClient& masterClient_;
  Clock& clock_;
  const std::string path_;
  const uint32_t inode_;
  const bool dropAfterRead_;
  const bool prefetchDisabled_;
  Mutex throughputMutex_;  // a leaf lock
  ThroughputMeter throughput_ LYR_GUARDED_BY(throughputMutex_);
};

}  // namespace lyr
