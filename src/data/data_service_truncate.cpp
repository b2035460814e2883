// Truncation of open files: the file's buffers and readers are brought in line with the new
// length, the master truncates, and when it hands out a lock id the cut stripe's tail is
// rewritten with zeros through a chunk writer before the master is told to finish.
#include <algorithm>
#include <chrono>
#include <vector>

#include "config/configuration.h"
#include "core/logging.h"
#include "data/data_service_implementation.h"
#include "data/replay_log.h"
#include "write/chunk_writer.h"

namespace lyr {
namespace {

// The largest stripe: 21 data blocks. No truncation writes more zeros than this.
constexpr uint64_t kMaxZeroTail = 21 * uint64_t{kLyrBlockSize};
// Used both by truncateAtMaster and finishTruncation: their first two attempts follow each other
// directly, and from the third on each is preceded by this pause.
constexpr auto kMasterRetryPause = std::chrono::seconds(2);
constexpr int64_t kPreparationRetryPauseMs = 300;
// Master attempts and finishing attempts from this one on are preceded by a pause.
constexpr int kFirstPausedMasterAttempt = 3;
// Preparation attempts after this one are preceded by a pause.
constexpr int kLastImmediatePreparationAttempt = 3;

}  // namespace

// Runs the truncation under the inode's key lock with one deadline for the flush, the master's
// retries and the zero writing, so time spent early is missing later. A lock id of 0 means the
// master has finished the work in one step.
void DataService::Implementation::ftruncate(uint64_t descriptor, uint64_t length) {
  ReplayLogEntry record =
      replayLog_.logOperation("ftruncate", "descriptor", descriptor, "length", length);
  try {
    checkFileRange(length, 0);
    const Deadline deadline(gConfiguration->requestTimeout, clock_);
    DescriptorData& data = lookupDescriptor(descriptor);
    const uint32_t inode = data.inode_;
    // A chunk index is 32 bits wide: the chunk of a longer file's end cannot be named.
    if (length / masterClient_.getChunkSize() > UINT32_MAX) {
      throw LyrError(LyrStatus::kFileTooLarge);
    }
    KeyLock key(mutexPool_, inode);
    const PreparedReadersStaleMark stale(chunkPrefetchService_, inode);
    dropReaderData(inode, 0, UINT64_MAX);
    // Buffered writes go out before the master cuts the file, so that none of them can arrive
    // afterwards. The returned length is what the write cache goes back to if the master's
    // truncation fails.
    const uint64_t knownLength = writeCache_.flushForTruncate(inode, length);
    TruncateInfo truncation;
    try {
      truncation = truncateAtMaster(data, length, deadline);
    } catch (...) {
      // The file keeps its old length: so must the write cache's idea of it.
      writeCache_.restoreKnownFileLength(inode, knownLength);
      throw;
    }
    if (truncation.lockId != 0) {
      prepareDataForTruncation(inode, truncation, length, deadline);
      finishTruncation(data, length, truncation.lockId, deadline);
    }
    record.setSuccess();
  } catch (const LyrError& e) {
    record.setError(e);
    throw;
  }
}

// Retries temporary statuses and other exceptions until the deadline; a permanent status is passed
// on at once. The deadline is tested before each attempt and its pause, so no attempt at all is
// made if the flush has used up the time, which gets its own message.
TruncateInfo DataService::Implementation::truncateAtMaster(const DescriptorData& data,
                                                           uint64_t length,
                                                           const Deadline& deadline) {
  std::exception_ptr lastFailure;
  for (int attempt = 1;; ++attempt) {
    if (deadline.expired()) {
      if (lastFailure == nullptr) {
        throw DataServiceException(
            "timeout while trying to truncate file: flush took longer than expected");
      }
      throw DataServiceException("timeout while trying to truncate file", lastFailure);
    }
    if (attempt >= kFirstPausedMasterAttempt) {
      clock_.sleepFor(kMasterRetryPause);
    }
    try {
      return masterClient_.truncate(data.inode_, 1, length);
    } catch (const LyrError& e) {
      if (!isTemporaryStatus(e.status())) {
        throw;
      }
      LYR_LOG_WARNING << "Failed to truncate file, will retry (attempt " << attempt
                      << "): " << statusMessage(e.status());
      lastFailure = std::make_exception_ptr(
          DataServiceException("error while trying to truncate file", e.status()));
    } catch (const Exception& e) {
      LYR_LOG_WARNING << "Failed to truncate file " << data.path_ << ", will retry (attempt "
                      << attempt << "): " << e.message();
      lastFailure = std::current_exception();
    }
  }
}

// Zeros the cut tail under the master's lock id. One writer serves all attempts: the first fills
// it, and later ones only lock the chunk again and continue with the data it already has.
void DataService::Implementation::prepareDataForTruncation(uint32_t inode,
                                                           const TruncateInfo& truncation,
                                                           uint64_t length,
                                                           const Deadline& deadline) {
  // This also protects the unsigned subtraction below, which would wrap to a huge tail if the
  // current length were smaller.
  if (truncation.currentLength < length) {
    throw DataServiceException(
        "internal error in the truncate operation, expected currentFileLength >= " +
        std::to_string(length) +
        ", but got currentFileLength == " + std::to_string(truncation.currentLength));
  }
  const uint64_t chunkSize = masterClient_.getChunkSize();
  const auto chunkIndex = static_cast<uint32_t>(length / chunkSize);  // checked by ftruncate
  const uint64_t offsetInChunk = length % chunkSize;
  // The tail ends at the chunk's end, the old end of the file or the cap, whichever comes first.
  // Example: chunk size 1000, length 2300 and current length 2500 give chunk 2, offset 300 and
  // min(700, 200, cap), so 200 zeros unless the cap is lower. It is 0 only when both lengths are
  // equal.
  const uint64_t tail =
      std::min({chunkSize - offsetInChunk, truncation.currentLength - length, kMaxZeroTail});
  if (tail == 0) {
    return;  // the master cut nothing: no stripe to complete
  }
  const std::vector<uint8_t> zeros(tail, 0);
  std::unique_ptr<ChunkWriter> writer;  // declared before the session: outlives it
  std::exception_ptr lastFailure;
  for (int attempt = 1; !deadline.expired(); ++attempt) {
    try {
      if (writer == nullptr) {
        writer = std::make_unique<ChunkWriter>(masterClient_, inode, chunkIndex,
                                               truncation.lockId, false);
        writer->addData(offsetInChunk, tail, zeros.data());
        writer->finishAddingData();
      } else {
        writer->lockChunk(false);
      }
      // The session lives inside the try block, so it is gone before a handler marks the chunk as
      // unlocked and before the next attempt takes the lock again.
      ChunkWriter::Session session(*writer);
      while (!session.isFinished()) {
        if (deadline.expired()) {
          break;
        }
        session.makeProgress(static_cast<uint64_t>(deadline.remainingUs()), deadline);
      }
      if (session.isFinished()) {
        return;
      }
    } catch (const LyrError& e) {
      if (!isTemporaryStatus(e.status())) {
        throw;
      }
      // The writer is still null if its constructor threw; the next attempt then builds it.
      if (writer != nullptr) {
        writer->markChunkUnlocked();
      }
      LYR_LOG_WARNING << "Error while trying to prepare stripes for truncate for inode #" << inode
                      << " (attempt " << attempt << "): " << statusMessage(e.status());
      lastFailure = std::make_exception_ptr(
          DataServiceException("error while trying to prepare data for truncation", e.status()));
    } catch (const Exception& e) {
      if (writer != nullptr) {
        writer->markChunkUnlocked();
      }
      LYR_LOG_WARNING << "Exception while trying to prepare stripes for truncate for inode #"
                      << inode << " (attempt " << attempt << "): " << e.message();
      lastFailure = std::make_exception_ptr(
          DataServiceException("exception while trying to prepare data for truncation", e));
    }
    // The pause never outlasts the deadline: with 120 ms left it is 120 ms instead of 300, and
    // below 1 ms it is skipped. Attempts 2 and 3 start at once, and attempt 4 is the first to be
    // delayed.
    const int64_t pauseMs = std::min(deadline.remainingMs(), kPreparationRetryPauseMs);
    if (attempt >= kLastImmediatePreparationAttempt && pauseMs >= 1) {
      clock_.sleepFor(std::chrono::milliseconds(pauseMs));
    }
  }
  if (lastFailure == nullptr) {
    throw DataServiceException("timeout while trying to prepare data for truncation");
  }
  throw DataServiceException("timeout while trying to prepare data for truncation", lastFailure);
}

// Tells the master to complete the truncation under the lock id. At least one call is made even if
// the deadline has passed, because it is tested only after a failure. A permanent status or an
// expired deadline ends the retries with an exception that carries the last status.
void DataService::Implementation::finishTruncation(const DescriptorData& data, uint64_t length,
                                                   uint32_t lockId, const Deadline& deadline) {
  for (int attempt = 1;; ++attempt) {
    try {
      masterClient_.truncateEnd(data.inode_, length, lockId);
      return;
    } catch (const LyrError& e) {
      if (deadline.expired() || !isTemporaryStatus(e.status())) {
        throw DataServiceException("failed to finish the truncation for file " + data.path_,
                                   e.status());
      }
      LYR_LOG_WARNING << "Failed to finish truncation for file " << data.path_
                      << ", will retry (attempt " << attempt << "): " << statusMessage(e.status());
    }
    // The attempt just failed is counted here, so the test looks at the next one: after attempt 1
    // the retry is immediate, after attempt 2 it waits 2 s.
    if (attempt + 1 >= kFirstPausedMasterAttempt) {
      clock_.sleepFor(kMasterRetryPause);
    }
  }
}

}  // namespace lyr
