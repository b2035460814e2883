// FileReaderS3: the reader of a file whose data lives in an S3-compatible object store. It learns
// from the master which object holds the file (key, link, length), takes the link's credentials
// from ObjectStorageAccess on every read, and serves reads from one prefetch buffer holding the
// last fetched range; a miss sends one ranged GetObject for the rest of the read plus the
// read-ahead (at least prefetch-min-s3-request-size when the caller asks for any). Reads are cut
// at the object's length; a range the store says lies past the object's end (416, or an answer
// that ends where the object ends) reads as zeros. Buffers idle for more than 2 s are freed by
// tick(). Failures of the master, of the credentials or of the store throw Exception (status 22
// for the store, with its error text); the data service retries reads.
// Thread-safe: mutex_ serialises every operation of a reader, object-store requests included;
// lock order mutex_, then the credentials cache's mutex, then throughputMutex_. tick() never waits
// for mutex_.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/stats_countable.h"
#include "core/stopwatch.h"
#include "core/thread_annotations.h"
#include "objectstore/object_storage_access.h"
#include "objectstore/s3_client_cache.h"
#include "read/file_reader.h"

namespace lyr {

class FileReaderS3 : public FileReader, public StatsCountable<FileReaderS3> {
 public:
  static constexpr const char* kTypeName = "FileReaderS3";
  static constexpr int64_t kBufferIdleLimitNs = 2'000'000'000;

  struct ObjectInfo {
    uint64_t length = 0;
    std::string objectKey;
    std::string linkName;
  };

  // `clients` is the process-wide cache unless a test gives its own.
  FileReaderS3(std::string path, uint32_t inode, uint8_t openMode, MasterClient& masterClient,
               ObjectStorageAccess& objectStorageAccess,
               S3ClientCache& clients = getS3ClientCache(), Clock& clock = defaultClock());
  ~FileReaderS3() override;

  ReadResult read(uint64_t offset, uint64_t size, uint64_t prefetch, uint8_t* destination,
                  const Deadline& deadline) override;
  void dropAll() override;
  void dropRange(uint64_t offset, uint64_t size) override;
  void tick() override;
  Status describe() override;

 private:
  struct PrefetchBuffer {
    uint64_t start = 0;
    uint64_t end = 0;  // start + the requested length
    std::unique_ptr<uint8_t[]> data;
    Stopwatch lastUse;
  };

  // The prefetch size of a read asking for `prefetch` bytes ahead, before cutting at the end.
  uint64_t planPrefetch(uint64_t prefetch) const;
  // One ranged GetObject of [start, start + length).
  PrefetchBuffer fetch(uint64_t start, uint64_t length) LYR_REQUIRES(mutex_);

  ObjectStorageAccess& objectStorageAccess_;
  S3ClientCache& clients_;
  Mutex mutex_;  // the reader mutex; guards the three fields below
  std::optional<ObjectInfo> objectInfo_ LYR_GUARDED_BY(mutex_);
  std::shared_ptr<const AwsS3AccessInfo> accessInfo_ LYR_GUARDED_BY(mutex_);
  std::optional<PrefetchBuffer> prefetchBuffer_ LYR_GUARDED_BY(mutex_);
};

}  // namespace lyr
