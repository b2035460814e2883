/*
 * Serves file reads from an object store through a single buffer. A read refreshes the object's
 * description when it reaches past the known length, takes the current credentials, cuts the
 * request at the object's end, copies what the buffer holds and fetches the rest together with the
 * read-ahead. The fetched range replaces the buffer, so sequential reads mostly become memory
 * copies. The drop methods and tick only discard this state, and the next read rebuilds what it
 * needs.
 */
#include "objectstore/file_reader_s3.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "config/configuration.h"
#include "core/block_buffer.h"
#include "core/exception.h"
#include "core/logging.h"
#include "master/master_client.h"

namespace lyr {

namespace {

// The reader counters, shared by every reader and present from start-up.
struct FileReaderS3Counters {
  static FileReaderS3Counters& instance() {
    static FileReaderS3Counters counters;
    return counters;
  }

  StatsRegistry::Counter& created = counter("created");
  StatsRegistry::Counter& requestsCount = counter("requests.count");
  StatsRegistry::Counter& requestsBytes = counter("requests.bytes");
  StatsRegistry::Counter& s3Count = counter("requests-s3.count");
  StatsRegistry::Counter& s3Success = counter("requests-s3.success");
  StatsRegistry::Counter& s3Failure = counter("requests-s3.failure");
  StatsRegistry::Counter& s3BytesRequested = counter("requests-s3.bytes-requested");
  StatsRegistry::Counter& s3BytesDownloaded = counter("requests-s3.bytes-downloaded");
  StatsRegistry::Counter& metadataRequests = counter("metadata-requests");
  StatsRegistry::Counter& hitCount = counter("prefetch-hit.count");
  StatsRegistry::Counter& hitBytes = counter("prefetch-hit.bytes");
  StatsRegistry::Counter& missCount = counter("prefetch-miss.count");
  StatsRegistry::Counter& missBytes = counter("prefetch-miss.bytes");

 private:
  static StatsRegistry::Counter& counter(const std::string& name) {
    return StatsRegistry::instance().getCounter("FileReaderS3." + name);
  }
};

// Runs during static initialisation, so the counters are registered, at zero, before a reader
// exists.
[[maybe_unused]] const bool kCountersBound = [] {
  FileReaderS3Counters::instance();
  StatsCountable<FileReaderS3>::classCounter();
  return true;
}();

FileReaderS3Counters& counters() { return FileReaderS3Counters::instance(); }

// A refusal of the credentials themselves, which newer credentials of the link may cure.
bool refusesCredentials(const S3GetOutcome& outcome) {
  // The error names catch refusals that arrive with a status other than 403.
  return outcome.responseCode == 403 || outcome.errorName == "ExpiredToken" ||
         outcome.errorName == "InvalidToken" || outcome.errorName == "InvalidAccessKeyId";
}

}  // namespace

FileReaderS3::FileReaderS3(std::string path, uint32_t inode, uint8_t openMode,
                           MasterClient& masterClient, ObjectStorageAccess& objectStorageAccess,
                           S3ClientCache& clients, Clock& clock)
    : FileReader(std::move(path), inode, openMode, masterClient, clock),
      objectStorageAccess_(objectStorageAccess),
      clients_(clients) {
  ++counters().created;
}

FileReaderS3::~FileReaderS3() = default;

// The maximum is applied last and so wins over both minimums. With minimums of 1 and 4 MiB and a
// maximum of 16 MiB, a wish for 2 MiB becomes 4 MiB and one for 64 MiB becomes 16 MiB. A wish for
// 0 stays 0 and is not raised to a minimum.
uint64_t FileReaderS3::planPrefetch(uint64_t prefetch) const {
  if (prefetchDisabled_ || prefetch == 0) return 0;
  const Configuration& config = *gConfiguration;
  const uint64_t least = std::max({prefetch, uint64_t{config.prefetchMinRequestSize.count()},
                                   uint64_t{config.prefetchMinS3RequestSize.count()}});
  return std::min(uint64_t{config.prefetchMaxRequestSize.count()}, least);
}

FileReader::ReadResult FileReaderS3::read(uint64_t offset, uint64_t size, uint64_t prefetch,
                                          uint8_t* destination, const Deadline&) {
  MutexLock lock(mutex_);
  // A read past the known end asks the master again, since the file may have grown. The test
  // subtracts rather than adds so that a huge offset cannot wrap, and checking size first keeps
  // the subtraction from going below zero. With length 100, offset 90 and size 20, 90 > 80 leads
  // to a refresh.
  if (!objectInfo_ || size > objectInfo_->length || offset > objectInfo_->length - size) {
    ++counters().metadataRequests;
    ObjectReadInfo info = masterClient_.readObject(inode_);
    objectInfo_ = ObjectInfo{info.objectLength, std::move(info.objectKey), std::move(info.linkKey)};
    // The object may now belong to another link; if getAccessInfo throws, the former link's set is
    // not left behind.
    accessInfo_.reset();
  }
  // Any change of the set (a renewed token keeps its key id) is taken at once.
  accessInfo_ = objectStorageAccess_.getAccessInfo(objectInfo_->linkName);

  const uint64_t length = objectInfo_->length;
  uint64_t ahead = planPrefetch(prefetch);
  // With length 100 and offset 60, a read of 30 with 50 ahead keeps only 10 ahead, a read of 60 is
  // cut to 40 with none ahead, and a read at offset 100 becomes empty.
  if (offset >= length) {
    size = 0;
    ahead = 0;
  } else if (size > length - offset) {
    size = length - offset;
    ahead = 0;
  } else {
    ahead = std::min(ahead, length - offset - size);
  }
  ++counters().requestsCount;
  counters().requestsBytes += size;
  recordRead(size);

  uint64_t fromBuffer = 0;
  // Data kept from an earlier read is not served in this mode. The range fetched below still stays
  // in the buffer until something drops or replaces it.
  if (dropAfterRead_) {
    prefetchBuffer_.reset();
  } else if (prefetchBuffer_ && prefetchBuffer_->start <= offset && offset < prefetchBuffer_->end) {
    PrefetchBuffer& buffer = *prefetchBuffer_;
    // The buffer can serve the front part of a read. With a buffer of [0, 100), a read of 50 at
    // offset 80 copies 20 bytes here and fetches from 100 for the other 30.
    fromBuffer = std::min(buffer.end - offset, size);
    std::memcpy(destination, buffer.data.get() + (offset - buffer.start), fromBuffer);
    buffer.lastUse.reset();
    if (fromBuffer > 0) {
      ++counters().hitCount;
      counters().hitBytes += fromBuffer;
    }
  }
  // A read served whole from the buffer, or an empty one, sends no request, so fetch is not called
  // with length 0.
  if (fromBuffer < size) {
    const uint64_t start = offset + fromBuffer;
    // If fetch throws, the assignment does not happen and the old buffer stays, though the
    // destination may already hold the part copied above.
    prefetchBuffer_ = fetch(start, size - fromBuffer + ahead);
    PrefetchBuffer& buffer = *prefetchBuffer_;
    const uint64_t copied = std::min(buffer.end - start, size - fromBuffer);
    std::memcpy(destination + fromBuffer, buffer.data.get(), copied);
    buffer.lastUse.reset();
    ++counters().missCount;
    counters().missBytes += copied;
  }
  // size is the cut value here, so a read of 60 at offset 60 of a 100-byte object returns 40 and
  // true.
  return {size, length == offset + size};
}

FileReaderS3::PrefetchBuffer FileReaderS3::fetch(uint64_t start, uint64_t length) {
  const AwsS3AccessInfo& access = *accessInfo_;
  // HTTP ranges include their last byte: start 100 and length 30 give bytes=100-129. This text
  // serves the log only; the client gets start and length.
  const std::string range =
      "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1);
  std::shared_ptr<S3Client> client = clients_.getS3Client(
      access.region, access.accessKeyId, access.secretAccessKey, access.sessionToken);
  const std::string description = "GetObject(Bucket=" + access.bucket +
                                  ", Key=" + objectInfo_->objectKey + ", Range=" + range + ")";
  Stopwatch stopwatch(clock_);
  LYR_LOG_DEBUG << "AWS API call begins:  " << description;
  ++counters().s3Count;
  counters().s3BytesRequested += length;

  // The memory starts uninitialised, so each path that returns the buffer must fill all of it,
  // with data or zeros.
  PrefetchBuffer buffer{start, start + length, std::make_unique_for_overwrite<uint8_t[]>(length),
                        Stopwatch(clock_)};
  const S3GetOutcome outcome =
      client->getObject(access.bucket, objectInfo_->objectKey, start, length, buffer.data.get());
  if (outcome.success) {
    LYR_LOG_DEBUG << "AWS API call success: " << description << " -> Length=" << outcome.bytes
                  << " <" << stopwatch.elapsedUs() << " us>";
    ++counters().s3Success;
    counters().s3BytesDownloaded += outcome.bytes;
    // The object ends before the range does: the rest reads as zeros.
    std::memset(buffer.data.get() + outcome.bytes, 0, length - outcome.bytes);
    return buffer;
  }
  LYR_LOG_WARNING << "AWS API call failure: " << description << " -> HTTP "
                  << outcome.responseCode << ", " << outcome.errorName << " <"
                  << stopwatch.elapsedUs() << " us>";
  ++counters().s3Failure;
  // Counted and logged as a failure above, yet the read goes on, and the zeros are kept as the
  // buffer like any fetched range.
  if (outcome.responseCode == 416) {
    std::memset(buffer.data.get(), 0, length);
    return buffer;
  }
  // Passing the set used for this request lets the cache keep a newer one. This read still fails;
  // a later one picks up the new credentials.
  if (refusesCredentials(outcome)) {
    objectStorageAccess_.forgetRefusedSet(objectInfo_->linkName, accessInfo_);
  }
  throw Exception(outcome.errorText);
}

void FileReaderS3::dropAll() {
  MutexLock lock(mutex_);
  objectInfo_.reset();
  accessInfo_.reset();
  prefetchBuffer_.reset();
}

void FileReaderS3::dropRange(uint64_t offset, uint64_t size) {
  MutexLock lock(mutex_);
  // An overlap drops the whole buffer: for [100, 200), a range of 1 byte at 150 does, one starting
  // at 200 does not. The object's description and credentials stay.
  if (prefetchBuffer_ && prefetchBuffer_->end != prefetchBuffer_->start && size != 0 &&
      prefetchBuffer_->start < offset + size && offset < prefetchBuffer_->end) {
    prefetchBuffer_.reset();
  }
}

void FileReaderS3::tick() {
  FileReader::tick();
  // A read holds mutex_ throughout its store request, so waiting here could stall the caller for
  // that long; a busy reader is left for a later tick.
  if (!mutex_.tryLock()) return;
  if (prefetchBuffer_ && prefetchBuffer_->lastUse.elapsedNs() > kBufferIdleLimitNs) {
    prefetchBuffer_.reset();
  }
  mutex_.unlock();
}

FileReader::Status FileReaderS3::describe() {
  MutexLock lock(mutex_);
  Status status;
  status.objectStorage = true;
  status.readBandwidth = readBandwidth();
  status.caching = !dropAfterRead_;
  status.readAhead = !prefetchDisabled_;
  status.size = objectInfo_ ? objectInfo_->length : 0;
  // Counts whole blocks by length, rounding down, so a buffer shorter than one block shows as 0.
  status.readyBlocks =
      prefetchBuffer_ ? (prefetchBuffer_->end - prefetchBuffer_->start) / kLyrBlockSize : 0;
  return status;
}

}  // namespace lyr
