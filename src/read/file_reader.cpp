#include "read/file_reader.h"

#include <utility>

#include "core/stopwatch.h"

namespace lyr {

namespace {
constexpr uint64_t kThroughputWindowNs = 1'500'000'000;
constexpr int64_t kThroughputMinSpanNs = 500'000'000;
}  // namespace

FileReader::FileReader(std::string path, uint32_t inode, uint8_t openMode,
                       MasterClient& masterClient)
    : masterClient_(masterClient),
      path_(std::move(path)),
      inode_(inode),
      dropAfterRead_((openMode & kOpenDirect) != 0),
      prefetchDisabled_((openMode & (kOpenNoReadAhead | kOpenDirect)) != 0),
      throughput_(kThroughputWindowNs, kThroughputMinSpanNs) {}

void FileReader::tick() {
  std::lock_guard lock(throughputMutex_);
  throughput_.expire(steadyNowNs());
}

uint64_t FileReader::readBandwidth() {
  std::lock_guard lock(throughputMutex_);
  return throughput_.rate();
}

void FileReader::recordRead(uint64_t bytes) {
  std::lock_guard lock(throughputMutex_);
  throughput_.add(steadyNowNs(), bytes);
}

}  // namespace lyr
