/*
 * Base part of a reader: it settles from the open mode what may be kept and read ahead, and
 * measures bandwidth, with recordRead adding bytes, tick expiring old ones and readBandwidth
 * giving the rate, each under throughputMutex_.
 */
#include "read/file_reader.h"

#include <utility>

namespace lyr {

namespace {
constexpr uint64_t kThroughputWindowNs = 1'500'000'000;
constexpr int64_t kThroughputMinSpanNs = 500'000'000;
}  // namespace

// Mode 0x10 sets both flags, while 0x08 sets only prefetchDisabled_.
FileReader::FileReader(std::string path, uint32_t inode, uint8_t openMode,
                       MasterClient& masterClient, Clock& clock)
    : masterClient_(masterClient),
      clock_(clock),
      path_(std::move(path)),
      inode_(inode),
      dropAfterRead_((openMode & kOpenDirect) != 0),
      prefetchDisabled_((openMode & (kOpenNoReadAhead | kOpenDirect)) != 0),
      throughput_(kThroughputWindowNs, kThroughputMinSpanNs) {}

void FileReader::tick() {
  MutexLock lock(throughputMutex_);
  throughput_.expire(clock_.now());
}

uint64_t FileReader::readBandwidth() {
  MutexLock lock(throughputMutex_);
  return throughput_.rate();
}

void FileReader::recordRead(uint64_t bytes) {
  MutexLock lock(throughputMutex_);
  throughput_.add(clock_.now(), bytes);
}

}  // namespace lyr
