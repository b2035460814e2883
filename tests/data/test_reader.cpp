/*
 * Serves reads from bytes that a callback supplies and records the calls made on the reader. One
 * mutex guards the records and the fault settings, and one condition variable wakes both held
 * reads and held describe() calls. A read records itself first, then waits while held, then fails
 * if asked to, and fetches the content last.
 */
#include "tests/data/test_reader.h"

#include <algorithm>

#include "core/exception.h"

namespace lyr::test {

TestReader::TestReader(const std::string& path, uint32_t inode, uint8_t mode,
                       MasterClient& masterClient, std::function<std::vector<uint8_t>()> content)
    : FileReader(path, inode, mode, masterClient), content_(std::move(content)) {}

FileReader::ReadResult TestReader::read(uint64_t offset, uint64_t size, uint64_t prefetch,
                                        uint8_t* destination, const Deadline&) {
  {
    std::unique_lock lock(mutex_);
    // Counted before the wait and the failure, so held and failed reads show up in readCount() and
    // hints() too.
    ++reads_;
    hints_.push_back(prefetch);
    reading_ = true;
    released_.wait(lock, [&] { return !holdReads_; });
    reading_ = false;
    if (failures_ != 0) {
      // A negative count is not decremented, so the failures go on until failReads() sets another
      // value.
      if (failures_ > 0) {
        --failures_;
      }
      throw Exception(failureText_);
    }
  }
  const std::vector<uint8_t> bytes = content_ ? content_() : std::vector<uint8_t>{};
  // With 10 bytes of content, a read of 4 at offset 8 copies 2 and reports the end. At offset 12
  // nothing is copied, and the clamp below keeps the iterator inside the vector.
  const uint64_t available = offset < bytes.size() ? bytes.size() - offset : 0;
  const uint64_t copied = std::min(size, available);
  std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(offset, bytes.size())),
              copied, destination);
  recordRead(copied);
  return ReadResult{copied, offset + copied >= bytes.size()};
}

void TestReader::stopPrefetch() {
  std::lock_guard lock(mutex_);
  ++stopPrefetches_;
}

void TestReader::dropAll() {
  std::lock_guard lock(mutex_);
  ++dropAlls_;
}

void TestReader::dropRange(uint64_t offset, uint64_t size) {
  std::lock_guard lock(mutex_);
  // A failing drop throws before its range is recorded, so droppedRanges() lists just the
  // successful ones.
  if (dropFailures_ != 0) {
    dropFailures_ -= dropFailures_ > 0 ? 1 : 0;
    throw TimeoutException(dropFailureText_);
  }
  droppedRanges_.emplace_back(offset, size);
}

void TestReader::failDrops(int count, const std::string& text) {
  std::lock_guard lock(mutex_);
  dropFailures_ = count;
  dropFailureText_ = text;
}

void TestReader::tick() {
  FileReader::tick();
  std::lock_guard lock(mutex_);
  ++ticks_;
}

FileReader::Status TestReader::describe() {
  std::unique_lock lock(mutex_);
  describing_ = true;
  released_.wait(lock, [&] { return !holdDescribe_; });
  describing_ = false;
  Status status;
  // The callback runs under the mutex here, unlike in read(), so it must not call this reader's
  // locking methods.
  status.size = content_ ? content_().size() : 0;
  status.readAhead = !prefetchDisabled();
  status.caching = !dropAfterRead();
  return status;
}

void TestReader::failReads(int count, const std::string& text) {
  std::lock_guard lock(mutex_);
  failures_ = count;
  failureText_ = text;
}

void TestReader::holdDescribe(bool hold) {
  {
    std::lock_guard lock(mutex_);
    holdDescribe_ = hold;
  }
  // Woken calls recheck their own flag, so this wake-up leaves a held read waiting.
  released_.notify_all();
}

void TestReader::holdReads(bool hold) {
  {
    std::lock_guard lock(mutex_);
    holdReads_ = hold;
  }
  released_.notify_all();
}

bool TestReader::reading() {
  std::lock_guard lock(mutex_);
  return reading_;
}

bool TestReader::describing() {
  std::lock_guard lock(mutex_);
  return describing_;
}

std::vector<uint64_t> TestReader::hints() {
  std::lock_guard lock(mutex_);
  return hints_;
}

std::vector<std::pair<uint64_t, uint64_t>> TestReader::droppedRanges() {
  std::lock_guard lock(mutex_);
  return droppedRanges_;
}

int TestReader::readCount() {
  std::lock_guard lock(mutex_);
  return reads_;
}

int TestReader::dropAllCount() {
  std::lock_guard lock(mutex_);
  return dropAlls_;
}

int TestReader::stopPrefetchCount() {
  std::lock_guard lock(mutex_);
  return stopPrefetches_;
}

int TestReader::tickCount() {
  std::lock_guard lock(mutex_);
  return ticks_;
}

}  // namespace lyr::test
