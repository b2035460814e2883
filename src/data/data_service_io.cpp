// Reading, writing, syncing and exchanging file data.
#include "config/configuration.h"
#include "core/duration.h"
#include "core/latency_histogram.h"
#include "core/logging.h"
#include "data/data_service_implementation.h"
#include "data/open_mode.h"
#include "data/remote_lock_acknowledge_service.h"
#include "data/replay_log.h"
#include "protocol/request_context.h"

namespace lyr {
namespace {

// Readers of the inode forget fetched data this far around a written range.
constexpr uint64_t kReaderDropMargin = 21 * uint64_t{kLyrBlockSize};
// The flush before a read covers this much more per stripe of the largest read window.
constexpr uint64_t kReadWindowFlushAllowance = 42 * uint64_t{kLyrBlockSize};
// Attempts of a read that follow each other without a pause.
constexpr int kImmediateReadAttempts = 3;
constexpr auto kReadRetryPause = std::chrono::seconds(1);

// Without prefetching, a read passes a read-ahead hint of 0, flushes no more than its own range
// and queues no following files.
bool prefetchAllowed(const DescriptorData& data) {
  return (data.mode_ & kOpenPrefetchOff) == 0;
}

// Records the time since `start` in the read latency histogram when it goes.
class ReadLatency {
 public:
  // Keeps a reference, so the stopwatch must be declared before this object. As the destructor
  // does the recording, reads that end in an exception are counted too.
  explicit ReadLatency(const Stopwatch& start) : start_(start) {}
  ReadLatency(const ReadLatency&) = delete;
  ReadLatency& operator=(const ReadLatency&) = delete;
  ~ReadLatency() { latencyHistograms().pread.record(start_.elapsedUs()); }

 private:
  const Stopwatch& start_;
};

}  // namespace

uint64_t DataService::Implementation::pread(uint64_t descriptor, uint64_t offset, uint64_t size,
                                            uint8_t* buffer) {
  // Opened before the checks and the descriptor lookup, so that a call failing there is recorded
  // as well.
  ReplayLogEntry record =
      replayLog_.logOperation("pread", "descriptor", descriptor, "offset", offset, "size", size);
  try {
    checkFileRange(offset, size);
    const Configuration& config = *gConfiguration;
    const Stopwatch started(clock_);
    // One deadline covers the whole call: time spent waiting for bandwidth or for the inode's key
    // is taken from what the read attempts have left.
    const Deadline deadline(config.requestTimeout, clock_);
    // The result is dropped on purpose. ReadLatency calls this again in its destructor, where an
    // exception would end the process, so the first call is made here.
    latencyHistograms();
    const ReadLatency latency(started);
    DescriptorData& data = lookupDescriptor(descriptor);
    // Locals are destroyed in reverse order, so the declarations here matter: the key is released
    // first, then the operation ends, and the notice goes after that.
    const RemoteLockAcknowledgeService::OperationEndNotice ended(*acknowledgeService_);
    const auto operation =
        mandatoryLocks_.startOperation(data.inode_, descriptor, offset, size, DataOperation::Type::kRead);
    acquireBandwidth(data, size, deadline, "reading");
    KeyLock key(mutexPool_, data.inode_);
    const bool prefetch = prefetchAllowed(data);
    // Has to be tested before record() below adds this read to the history, or the first read
    // could not be told from later ones.
    if (prefetch && data.readHistory_.readCount == 0) {
      chunkPrefetchService_.enqueueRequest(data.path_);  // the files that follow this one
    }
    // Recorded ahead of the read, so that the read-ahead hint takes this read into account. Reads
    // answered from recent writes count as well.
    data.readHistory_.record(offset, size);
    uint64_t bytesRead = size;
    // When the recent writes answer the read, bytesRead keeps its initial value, the full size. A
    // configured cache size of 0 skips the lookup.
    if (config.recentWritesCacheSize.count() == 0 ||
        !writeCache_.readFromRecentWrites(data.inode_, offset, size, buffer)) {
      // With prefetching the reader may fetch beyond the requested range, so buffered writes there
      // must be flushed too, or it would pick up old data. A maxReadWindow of 4 adds 4 * 42 = 168
      // blocks.
      const uint64_t allowance = prefetch ? config.maxReadWindow * kReadWindowFlushAllowance : 0;
      writeCache_.flushBeforeRead(data.inode_, offset, size + allowance);
      bytesRead = readWithRetries(data, offset, size, buffer, deadline);
    }
    record.setSuccess();
    return bytesRead;
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

// Tries until an attempt succeeds or the deadline passes, with the inode's key held by the caller
// throughout. An Exception from the reader is logged and leads to another attempt; what the caller
// finally sees is the timeout. If the deadline was used up before the call, no attempt is made.
uint64_t DataService::Implementation::readWithRetries(DescriptorData& data, uint64_t offset,
                                                      uint64_t size, uint8_t* buffer,
                                                      const Deadline& deadline) {
  const Configuration& config = *gConfiguration;
  const bool prefetch = prefetchAllowed(data);
  FileReader& reader = *data.fileReader_;
  for (int attempt = 1;; ++attempt) {
    if (deadline.expired()) {
      throw TimeoutException(data.path_ + " couldn't be read within " +
                             formatDuration(config.requestTimeout, true));
    }
    try {
      // Worked out anew for each attempt, as the reader's measured bandwidth may have changed
      // since the last one.
      const uint64_t hint =
          prefetch ? data.readHistory_.readAheadHint(reader.readBandwidth(),
                                                     config.doubleReadAheadThreshold.count())
                   : 0;
      const FileReader::ReadResult result =
          reader.read(offset, size, hint, buffer,
                      Deadline(std::chrono::nanoseconds(deadline.remainingNs()), clock_));
      // The next file is requested once a read has reached the end of this one, unless eager
      // prefetching is configured.
      if (prefetch && result.endOfFile && !config.prefetchEagerly) {
        chunkPrefetchService_.prefetchNextFile(data.path_);
      }
      return result.bytes;
    } catch (const Exception& e) {
      LYR_LOG_WARNING << "Failed to read file " << data.path_ << " (attempt " << attempt
                      << "): " << e.message();
      // Attempts 1 to 3 are followed by the next at once. The first pause comes after attempt 4
      // fails, and later failures pause too.
      if (attempt > kImmediateReadAttempts && !deadline.expired()) {
        clock_.sleepFor(kReadRetryPause);
      }
    }
  }
}

void DataService::Implementation::acquireBandwidth(const DescriptorData& data, uint64_t size,
                                                   const Deadline& deadline, const char* what) {
  // Before the inode's key: a thread waiting for bandwidth holds up no other on the file.
  try {
    // The limit is chosen by the file's storage node group. The uid comes from the current request
    // context, so this must run where that context is set.
    qosService_.acquire(data.storageNodeGroup_, RequestContext::current().uid, size, deadline);
  } catch (const Exception& e) {
    // Keeps the cause and adds what was being done, for example "failed while waiting for IO
    // assignment for reading file /a/b".
    throw Exception(
        std::string("failed while waiting for IO assignment for ") + what + " file " + data.path_,
        e);
  }
}

void DataService::Implementation::pwrite(uint64_t descriptor, uint64_t offset, uint64_t size,
                                         const uint8_t* data) {
  ReplayLogEntry record =
      replayLog_.logOperation("pwrite", "descriptor", descriptor, "offset", offset, "size", size);
  try {
    checkFileRange(offset, size);
    const Deadline deadline(gConfiguration->requestTimeout, clock_);
    DescriptorData& descriptorData = lookupDescriptor(descriptor);
    const uint32_t inode = descriptorData.inode_;
    const RemoteLockAcknowledgeService::OperationEndNotice ended(*acknowledgeService_);
    const auto operation =
        mandatoryLocks_.startOperation(inode, descriptor, offset, size, DataOperation::Type::kWrite);
    acquireBandwidth(descriptorData, size, deadline, "writing");
    KeyLock key(mutexPool_, inode);
    // Declared after the key, so its second marking, on leaving, still happens while the key is
    // held.
    const PreparedReadersStaleMark stale(chunkPrefetchService_, inode);
    // Clamped at 0 because the subtraction would wrap. At block 30 the drop starts at block 9; at
    // block 10 it starts at 0.
    const uint64_t dropStart = offset > kReaderDropMargin ? offset - kReaderDropMargin : 0;
    // The length is the end of the widened range minus its start. Writing 2 blocks at block 30
    // gives 30 + 2 + 21 - 9 = 44 blocks, from 9 up to 53. Dropping before the write is enough,
    // since the key keeps other reads of the inode from fetching the old data again in between.
    dropReaderData(inode, dropStart, offset + size + kReaderDropMargin - dropStart);
    // Made at the first write, so a descriptor that has not written has a null handle; fdatasync
    // and the destructor test for that.
    if (descriptorData.inodeWriteStateHandle_ == nullptr) {
      descriptorData.inodeWriteStateHandle_ =
          writeCache_.createWriteHandle(inode, descriptorData.path_);
    }
    // Set before the write, so that an attempt that fails also marks the descriptor.
    descriptorData.writtenTo_ = true;
    writeCache_.write(descriptorData.inodeWriteStateHandle_, offset, size, data, deadline);
    // The write goes to the cache first; a descriptor opened with kOpenSync waits here for it to
    // be flushed before the call returns.
    if ((descriptorData.mode_ & kOpenSync) != 0) {
      writeCache_.flush(descriptorData.inodeWriteStateHandle_, SyncMode::kWait);
    }
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void DataService::Implementation::exchangeData(const std::string& lhsPath,
                                               const std::string& rhsPath) {
  ReplayLogEntry record =
      replayLog_.logOperation("exchangeData", "lhsPath", lhsPath, "rhsPath", rhsPath);
  try {
    const uint32_t lhs = masterClient_.lookupPath(lhsPath).inode;
    const uint32_t rhs = masterClient_.lookupPath(rhsPath).inode;
    // Two paths may lead to the same inode. Exchanging it with itself changes nothing, and going
    // on would ask for the same key twice, so the call just succeeds.
    if (lhs != rhs) {
      KeyPairLock keys(mutexPool_, lhs, rhs);
      const PreparedReadersStaleMark lhsStale(chunkPrefetchService_, lhs);
      const PreparedReadersStaleMark rhsStale(chunkPrefetchService_, rhs);
      dropReaderData(lhs, 0, UINT64_MAX);
      dropReaderData(rhs, 0, UINT64_MAX);
      // Writes buffered for either inode belong to its content before the exchange. Flushed later,
      // they would land in the data that came from the other file. Holding both keys keeps new
      // writes out until the master has swapped the two.
      writeCache_.flush(lhs, SyncMode::kWait);
      writeCache_.flush(rhs, SyncMode::kWait);
      masterClient_.exchangeData(lhs, rhs);
    }
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

bool DataService::Implementation::fdatasync(uint64_t descriptor, SyncMode syncMode) {
  ReplayLogEntry record =
      replayLog_.logOperation("fdatasync", "descriptor", descriptor, "syncMode", syncMode);
  try {
    DescriptorData& data = lookupDescriptor(descriptor);
    // Waits for a running read, write or truncation of the inode, so the flush does not overlap a
    // write in progress.
    KeyLock key(mutexPool_, data.inode_);
    // Through its write handle a descriptor also learns of data lost while it was open.
    const bool buffered = data.inodeWriteStateHandle_ != nullptr
                              ? writeCache_.flush(data.inodeWriteStateHandle_, syncMode)
                              : writeCache_.flush(data.inode_, syncMode);
    record.setSuccess();
    return buffered;
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

void DataService::Implementation::disableMtimeUpdatesOnWriteback(uint32_t inode) {
  // The key keeps this switch from falling into the middle of a write or sync of the same inode.
  KeyLock key(mutexPool_, inode);
  writeCache_.disableMtimeUpdatesOnWriteback(inode);
}

}  // namespace lyr
